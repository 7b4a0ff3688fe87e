import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const testsDir = fileURLToPath(new URL('../tests/web/', import.meta.url));

// The page tests live beside the other suites, outside this folder: their bare imports
// (react, react-dom ...) resolve from this project's packages, as the page's own do.
function resolveTestImportsHere() {
  return {
    name: 'kelo-test-imports',
    enforce: 'pre',
    resolveId(id, importer, options) {
      if (!importer || !importer.startsWith(testsDir) || /^[./\0]/.test(id) || id.startsWith('vitest')) return null;
      return this.resolve(id, `${here}src/main.js`, { ...options, skipSelf: true });
    },
  };
}

// The page is compiled into the executable and served from the app's own origin under a
// policy that allows scripts, styles, fonts and images from 'self' only (images also from
// data: and blob:). So: no inline scripts, no module-preload polyfill, and no asset inlined as
// a data: URL (a font from data: would be refused).
export default defineConfig({
  root: here,
  base: '/',
  publicDir: false,
  plugins: process.env.VITEST ? [resolveTestImportsHere()] : [],
  server: { fs: { allow: [fileURLToPath(new URL('..', import.meta.url))] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1000,
  },
  test: {
    dir: testsDir,
    include: ['unit/**/*.test.js'],
    environment: 'happy-dom',
    setupFiles: [`${testsDir}harness/setup.js`],
    restoreMocks: true,
    unstubGlobals: true,
    // Generous: the suites share the machine with every other suite of the project.
    testTimeout: 20_000,
  },
});

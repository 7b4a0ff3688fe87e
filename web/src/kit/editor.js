// The character kit's preview: shows a character in any element for inspection (orbit with the
// pointer) and measures a custom model: its triangles, clip names, colour palette and the theme
// derived from it.
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import { KeloCharacter } from '../character.js';
import { themeFromSamples } from '../theme.js';
import { collectCharacterColours } from './colours.js';
import { countTriangles, normaliseRotation } from './model.js';

export function measureCharacter(holder, clips) {
  const { swatches, theme } = themeFromSamples(collectCharacterColours(holder));
  return { triangles: countTriangles(holder), clips: [...clips], swatches, theme };
}

export function preview(element, source = null, options = {}) {
  const size = options.size ?? 280;
  let state = options.state ?? 'idle';
  let rotation = normaliseRotation(source?.rotation ?? 0);
  const root = createRoot(element);

  let settle;
  let fail;
  let settled = false;
  const result = new Promise((resolve, reject) => {
    settle = (value) => {
      if (!settled) {
        settled = true;
        resolve(value);
      }
    };
    fail = (err) => {
      if (!settled) {
        settled = true;
        reject(err);
      }
    };
  });
  if (!source) settle(null);

  const onCustomLoaded = ({ holder, clips }) => {
    try {
      settle(measureCharacter(holder, clips));
    } catch (err) {
      fail(err);
    }
  };

  const render = () => {
    root.render(
      h(KeloCharacter, {
        state,
        size,
        style: { width: '100%', height: '100%' },
        source: source ? { ...source, rotation } : null,
        inspect: true,
        tracking: false,
        successDuration: 0,
        onCustomLoaded,
        onCustomError: fail,
      }),
    );
  };
  render();

  return {
    result,
    setState(next) {
      state = next;
      render();
    },
    setRotation(degrees) {
      rotation = normaliseRotation(degrees);
      render();
    },
    dispose() {
      root.unmount();
    },
  };
}

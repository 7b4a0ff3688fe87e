import { describe, expect, test } from 'vitest';
import { load } from '../harness/page.js';

const theme = () => load('theme.js');
const channels = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

describe('colour science', () => {
  test('contrast is the WCAG 2 ratio', async () => {
    const { contrast } = await theme();
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 10);
    expect(contrast('#ffffff', '#000000')).toBeCloseTo(21, 10);
    expect(contrast('#777777', '#777777')).toBe(1);
    expect(contrast('#767676', '#ffffff')).toBeCloseTo(4.54, 2);
  });

  test.each(['#c7b9f3', '#101114', '#ff0000', '#00ff00', '#0000ff', '#ffffff', '#000000', '#808080'])(
    '%s survives the trip through OKLCH',
    async (hex) => {
      const { hexToOklch, oklchToHex } = await theme();
      const { l, c, h } = hexToOklch(hex);
      expect(oklchToHex(l, c, h)).toBe(hex);
    },
  );

  test.each([
    [0.7, 0.4, 30],
    [0.5, 0.3, 140],
    [0.9, 0.3, 260],
    [0.2, 0.5, 330],
  ])('l %s, c %s, h %s lies outside sRGB: the most saturated colour that fits', async (l, c, h) => {
    const { hexToOklch, oklchToHex } = await theme();
    const hex = oklchToHex(l, c, h);
    const found = hexToOklch(hex);
    expect(found.c).toBeLessThan(c);
    expect(found.l).toBeCloseTo(l, 2);
    // The largest chroma that fits sits on the edge of sRGB: some channel is (nearly) 0 or 255.
    const rgb = channels(hex);
    expect(Math.min(...rgb) <= 1 || Math.max(...rgb) >= 254).toBe(true);
  });

  test('lightness is limited to 0..1, chroma below 0 reads as grey', async () => {
    const { oklchToHex } = await theme();
    expect(oklchToHex(1.3, 0, 0)).toBe('#ffffff');
    expect(oklchToHex(-0.2, 0, 0)).toBe('#000000');
    const [r, g, b] = channels(oklchToHex(0.5, -0.2, 90));
    expect(r === g && g === b).toBe(true);
  });

  test.each([
    [0.74, 0.01, 0.99, 25, 0.98],
    [0.3, -0.01, 0.2, 10, 0.21],
    [0.93, 0.005, 0.99, 12, 0.985],
    [0.52, -0.01, 0.15, 37, 0.16],
  ])('a search from %s by %s to %s tries %s values, the last near %s', async (from, step, bound, count, last) => {
    const { lightnessSteps } = await theme();
    const values = lightnessSteps(from, step, bound);
    expect(values).toHaveLength(count);
    expect(values.at(-1)).toBeCloseTo(last, 9);
  });
});

describe('mode tokens', () => {
  const accents = ['#c7b9f3', '#ff0000', '#00aa55', '#0000ff', '#ffee00', '#808080', '#ffffff', '#000000', '#3a0ca3'];

  test.each(accents)('%s gives readable tokens in both modes', async (accent) => {
    const { contrast, modeTokens, TOKEN_NAMES } = await theme();
    for (const mode of ['dark', 'light']) {
      const t = modeTokens(accent, mode);
      expect(Object.keys(t)).toEqual(TOKEN_NAMES);
      const fallback = mode === 'dark' ? ['#e9e6f5', '#17141f'] : ['#4a3d6b', '#ffffff'];
      if (t.verde !== fallback[0]) {
        expect(contrast(t['on-verde'], t.verde)).toBeGreaterThanOrEqual(4.55);
        expect(contrast(t.verde, t.stone)).toBeGreaterThanOrEqual(4.55);
        expect(contrast(t.verde, t.slab)).toBeGreaterThanOrEqual(4.55);
        expect(contrast(t.verde, t['slab-2'])).toBeGreaterThanOrEqual(3.05);
      }
      if (!['#2c263b', '#eae3f7'].includes(t['verde-soft'])) {
        expect(contrast(t['verde-soft'], t.verde)).toBeGreaterThanOrEqual(4.5);
        expect(contrast(t['verde-soft'], mode === 'dark' ? '#f0eff5' : '#25232e')).toBeGreaterThanOrEqual(7);
      }
      expect(t.focus).toBe(`${t.verde}45`);
      expect(t.glow).toBe(`${t.verde}1f`);
      if (mode === 'light') {
        expect(t.slab).toBe('#ffffff');
        expect(t['on-verde']).toBe('#ffffff');
      }
    }
  });

  test('the default accent is its own dark accent', async () => {
    const { modeTokens } = await theme();
    expect(modeTokens('#c7b9f3', 'dark').verde).toBe('#c7b9f3');
  });

  test('a grey accent leaves the grounds neutral greys of their base lightness', async () => {
    const { hexToOklch, modeTokens } = await theme();
    const dark = modeTokens('#7f7f80', 'dark');
    const light = modeTokens('#7f7f80', 'light');
    const bases = { stone: '#101114', slab: '#18191e', 'slab-2': '#202127', rule: '#303139' };
    for (const [name, base] of Object.entries(bases)) {
      const [r, g, b] = channels(dark[name]);
      expect([name, r === g && g === b]).toEqual([name, true]);
      expect(hexToOklch(dark[name]).l).toBeCloseTo(hexToOklch(base).l, 2);
    }
    for (const name of ['stone', 'slab-2', 'rule']) {
      const [r, g, b] = channels(light[name]);
      expect([name, r === g && g === b]).toEqual([name, true]);
    }
  });

  test('a colourful accent tints the grounds with its hue', async () => {
    const { hexToOklch, modeTokens } = await theme();
    const t = modeTokens('#ff0000', 'dark');
    const hue = hexToOklch('#ff0000').h;
    expect(Math.abs(hexToOklch(t.stone).h - hue)).toBeLessThan(15);
    expect(t.stone).not.toBe('#101114');
  });
});

describe('themes', () => {
  test.each([
    ['upper-case default', '#C7B9F3', '#c7b9f3'],
    ['another colour', '#FF8800', '#ff8800'],
    ['three digits', '#abc', '#c7b9f3'],
    ['a colour name', 'red', '#c7b9f3'],
    ['no value', undefined, '#c7b9f3'],
  ])('deriveTheme of %s uses %s', async (_name, accent, expected) => {
    const { deriveTheme, modeTokens } = await theme();
    const t = deriveTheme(accent);
    expect(t.accent).toBe(expected);
    expect(t.source).toBe('character');
    expect(t.dark).toEqual(modeTokens(expected, 'dark'));
    expect(t.light).toEqual(modeTokens(expected, 'light'));
  });

  test('deriveTheme keeps the source and the first eight swatches', async () => {
    const { deriveTheme } = await theme();
    const palette = Array.from({ length: 10 }, (_, i) => `#00000${i}`);
    const t = deriveTheme('#123456', 'user', palette);
    expect(t.source).toBe('user');
    expect(t.palette).toEqual(palette.slice(0, 8));
  });

  test('validTheme accepts a derived theme and refuses broken ones', async () => {
    const { deriveTheme, validTheme } = await theme();
    const good = deriveTheme('#ff8800', 'user');
    expect(validTheme(good)).toBe(true);
    const variants = [
      ['upper-case token', (t) => (t.dark.verde = t.dark.verde.toUpperCase())],
      ['a light token missing', (t) => delete t.light.rule],
      ['an 8-digit plain token', (t) => (t.dark.stone += 'ff')],
      ['a numeric token', (t) => (t.light.slab = 0)],
      ['an upper-case accent', (t) => (t.accent = '#FF8800')],
      ['no dark set', (t) => delete t.dark],
      ['a css injection', (t) => (t.dark.rule = '#000000;} body{display:none')],
    ];
    for (const [name, change] of variants) {
      const t = structuredClone(good);
      change(t);
      expect([name, validTheme(t)]).toEqual([name, false]);
    }
    const withAlpha = structuredClone(good);
    withAlpha.dark.glow = '#ffffff00';
    expect(validTheme(withAlpha)).toBe(true);
    expect(validTheme(null)).toBe(false);
    expect(validTheme('theme')).toBe(false);
  });

  test('themeCss writes both modes on the trebled root and the stage glow', async () => {
    const { deriveTheme, themeCss } = await theme();
    const t = deriveTheme('#ff8800', 'user');
    const d = t.dark;
    const css = themeCss(t);
    expect(css).toBe(
      `:root:root:root{--verde:${d.verde};--verde-soft:${d['verde-soft']};--on-verde:${d['on-verde']};` +
        `--verde-hover:${d['verde-hover']};--stone:${d.stone};--slab:${d.slab};--slab-2:${d['slab-2']};` +
        `--rule:${d.rule};--focus:0 0 0 3px ${d.focus};--kelo-glow:${d.glow}}` +
        `:root:root:root[data-theme="light"]{--verde:${t.light.verde};--verde-soft:${t.light['verde-soft']};` +
        `--on-verde:${t.light['on-verde']};--verde-hover:${t.light['verde-hover']};--stone:${t.light.stone};` +
        `--slab:${t.light.slab};--slab-2:${t.light['slab-2']};--rule:${t.light.rule};` +
        `--focus:0 0 0 3px ${t.light.focus};--kelo-glow:${t.light.glow}}` +
        '.kelo-stage::before{background:radial-gradient(ellipse,var(--kelo-glow),transparent 68%)}',
    );
    expect(themeCss({ accent: '#ff8800' })).toBe('');
  });
});

describe('palettes', () => {
  const red = { rgb: [1, 0, 0], weight: 3 };
  const blue = { rgb: [0, 0, 1], weight: 1 };

  test('two colours give two swatches by weight, and red makes the accent', async () => {
    const { extractPalette, pickAccent } = await theme();
    const swatches = extractPalette([red, blue], 6);
    expect(swatches.map((s) => [s.hex, s.weight])).toEqual([
      ['#ff0000', 0.75],
      ['#0000ff', 0.25],
    ]);
    expect(pickAccent(swatches)).toBe('#ff0000');
  });

  test('a centre moves to the weighted mean of its samples; the samples stay as they were', async () => {
    const { extractPalette, linearToOklab, oklabToLinear, toLinear, rgbToHex, fromLinear } = await theme();
    const samples = [red, { rgb: [0.9, 0.1, 0.1], weight: 1 }, { rgb: [0.5, 0.5, 0.5], weight: 2 }, blue];
    const before = structuredClone(samples);
    const swatches = extractPalette(samples, 2);
    expect(samples).toEqual(before);
    expect(swatches.map((s) => s.weight)).toEqual([6 / 7, 1 / 7]);
    expect(swatches[1].hex).toBe('#0000ff');

    const lab = samples.slice(0, 3).map((s) => linearToOklab(s.rgb.map(toLinear)));
    const weights = [3, 1, 2];
    const mean = [0, 1, 2].map((k) => lab.reduce((sum, p, i) => sum + p[k] * weights[i], 0) / 6);
    const expected = rgbToHex(oklabToLinear(mean).map((c) => fromLinear(Math.min(1, Math.max(0, c)))));
    expect(swatches[0].hex).toBe(expected);
    expect(swatches[0].hex).not.toBe('#ff0000');
  });

  test.each([
    ['no samples', []],
    ['only weightless samples', [{ rgb: [1, 0, 0], weight: 0 }, { rgb: [0, 1, 0], weight: -1 }]],
    ['only broken samples', [{ rgb: [Number.NaN, 0, 0], weight: 1 }, { rgb: [1, 0], weight: 1 }, { weight: 2 }, null]],
  ])('%s give no swatches and the default accent', async (_name, samples) => {
    const { extractPalette, themeFromSamples } = await theme();
    expect(extractPalette(samples)).toEqual([]);
    const { swatches, theme: t } = themeFromSamples(samples);
    expect(swatches).toEqual([]);
    expect(t.accent).toBe('#c7b9f3');
    expect(t.palette).toEqual([]);
  });

  test('identical samples make one swatch', async () => {
    const { extractPalette } = await theme();
    const swatches = extractPalette([red, { ...red }, { ...red, weight: 1 }], 5);
    expect(swatches.map((s) => [s.hex, s.weight])).toEqual([['#ff0000', 1]]);
  });

  test.each([
    ['a grey', { hex: '#808080', weight: 1, l: 0.6, c: 0.0, h: 0 }],
    ['a near-black', { hex: '#100008', weight: 1, l: 0.1, c: 0.1, h: 0 }],
    ['a near-white', { hex: '#fffafd', weight: 1, l: 0.98, c: 0.05, h: 0 }],
  ])('pickAccent skips %s', async (_name, swatch) => {
    const { pickAccent } = await theme();
    expect(pickAccent([swatch])).toBe('#c7b9f3');
  });

  test('pickAccent prefers a colourful middle lightness over sheer weight', async () => {
    const { pickAccent } = await theme();
    const dull = { hex: '#887766', weight: 0.8, l: 0.6, c: 0.045, h: 60 };
    const vivid = { hex: '#ff5500', weight: 0.2, l: 0.65, c: 0.2, h: 40 };
    expect(pickAccent([dull, vivid])).toBe('#ff5500');
  });

  test('themeFromSamples derives a character theme from the picked accent', async () => {
    const { themeFromSamples } = await theme();
    const { swatches, theme: t } = themeFromSamples([red, blue]);
    expect(swatches).toHaveLength(2);
    expect(t).toMatchObject({ source: 'character', accent: '#ff0000', palette: ['#ff0000', '#0000ff'] });
  });
});

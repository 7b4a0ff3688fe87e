// The theme engine: one accent colour becomes the page's colour tokens for a dark and a light
// mode, readable by construction (WCAG contrast), and a palette can be drawn from a model's
// colours. Pure functions only; nothing here touches the page.

export const defaultAccent = '#c7b9f3';

const DARK_BASE = { stone: '#101114', slab: '#18191e', slab2: '#202127', rule: '#303139', ink: '#f0eff5' };
const LIGHT_BASE = { stone: '#f4f3f7', slab: '#ffffff', slab2: '#edebf2', rule: '#dbd8e4', ink: '#25232e' };

const GAMUT_TOLERANCE = 0.0001;
const BISECTION_STEPS = 24;

export const TOKEN_NAMES = ['verde', 'on-verde', 'verde-soft', 'verde-hover', 'focus', 'glow', 'stone', 'slab', 'slab-2', 'rule'];

const HEX6 = /^#[0-9a-f]{6}$/;
const HEX6_OR_8 = /^#[0-9a-f]{6}(?:[0-9a-f]{2})?$/;

export function hexToRgb(hex) {
  const h = hex.replace(/^#/, '');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
}

export function rgbToHex(rgb) {
  return '#' + rgb
    .map((c) => Math.round(Math.min(1, Math.max(0, c)) * 255).toString(16).padStart(2, '0'))
    .join('');
}

export function toLinear(c) {
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

export function fromLinear(c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055;
}

export function linearToOklab([r, g, b]) {
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

export function oklabToLinear([L, a, b]) {
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  return [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
}

function labToLch([L, a, b]) {
  let h = (Math.atan2(b, a) * 180) / Math.PI;
  if (h < 0) h += 360;
  return { l: L, c: Math.hypot(a, b), h };
}

export function hexToOklch(hex) {
  return labToLch(linearToOklab(hexToRgb(hex).map(toLinear)));
}

function lchToLinear(l, c, h) {
  const rad = (h * Math.PI) / 180;
  return oklabToLinear([l, c * Math.cos(rad), c * Math.sin(rad)]);
}

function linearToHex(linear) {
  return rgbToHex(linear.map((c) => fromLinear(Math.min(1, Math.max(0, c)))));
}

// The colour of lightness l and hue h with chroma c, or, when that lies outside sRGB, the most
// saturated colour of that lightness and hue that fits, found by bisection.
export function oklchToHex(l, c, h) {
  const fits = (x) => lchToLinear(l, x, h).every((v) => v >= -GAMUT_TOLERANCE && v <= 1 + GAMUT_TOLERANCE);
  let low = 0;
  let high = Math.max(0, c);
  let chroma = high;
  if (!fits(high)) {
    for (let i = 0; i < BISECTION_STEPS; i++) {
      const mid = (low + high) / 2;
      if (fits(mid)) low = mid;
      else high = mid;
    }
    chroma = low;
  }
  return linearToHex(lchToLinear(Math.min(1, Math.max(0, l)), chroma, h));
}

function luminance(hex) {
  const [r, g, b] = hexToRgb(hex).map(toLinear);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// WCAG 2 contrast ratio of two colours.
export function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// A base colour at its own lightness, tinted with the accent's hue.
export function tintBase(hex, hue, chroma) {
  return oklchToHex(hexToOklch(hex).l, chroma, hue);
}

// The lightness values a search tries: repeated addition of the step, the bound tested after
// each step (so floating-point drift decides the last value exactly as it does at run time).
export function lightnessSteps(from, step, bound) {
  const values = [];
  const up = step > 0;
  for (let j = from; up ? j <= bound : j >= bound; j += step) values.push(j);
  return values;
}

export function modeTokens(accent, mode) {
  const light = mode === 'light';
  const base = light ? LIGHT_BASE : DARK_BASE;
  const { l: L, c: C, h: H } = hexToOklch(accent);
  const S = Math.min(C, 0.19);
  const t = C < 0.03 ? 0 : light ? 0.006 : 0.009;

  const stone = tintBase(base.stone, H, t);
  const slab = light ? '#ffffff' : tintBase(base.slab, H, t);
  const slab2 = tintBase(base.slab2, H, t);
  const rule = tintBase(base.rule, H, 1.5 * t);

  const accepted = (v, o) =>
    contrast(o, v) >= 4.55 && contrast(v, stone) >= 4.55 && contrast(v, slab) >= 4.55 && contrast(v, slab2) >= 3.05;

  let verde = light ? '#4a3d6b' : '#e9e6f5';
  let onVerde = light ? '#ffffff' : '#17141f';
  if (light) {
    for (const j of lightnessSteps(Math.min(L, 0.52), -0.01, 0.15)) {
      const v = oklchToHex(j, S, H);
      if (accepted(v, '#ffffff')) {
        verde = v;
        onVerde = '#ffffff';
        break;
      }
    }
  } else {
    const o = oklchToHex(0.2, Math.min(S, 0.06), H);
    for (const j of lightnessSteps(Math.max(L, 0.74), 0.01, 0.99)) {
      const v = oklchToHex(j, S, H);
      if (accepted(v, o)) {
        verde = v;
        onVerde = o;
        break;
      }
    }
  }

  const m = Math.min(S, light ? 0.04 : 0.05);
  let verdeSoft = light ? '#eae3f7' : '#2c263b';
  const softSteps = light ? lightnessSteps(0.93, 0.005, 0.99) : lightnessSteps(0.3, -0.01, 0.2);
  for (const j of softSteps) {
    const candidate = oklchToHex(j, m, H);
    if (contrast(candidate, verde) >= 4.5 && contrast(candidate, base.ink) >= 7) {
      verdeSoft = candidate;
      break;
    }
  }

  const verdeL = hexToOklch(verde).l;
  const hoverL = light ? Math.max(verdeL - 0.06, 0.1) : Math.min(verdeL + 0.05, 0.99);

  return {
    verde,
    'on-verde': onVerde,
    'verde-soft': verdeSoft,
    'verde-hover': oklchToHex(hoverL, S, H),
    focus: verde + '45',
    glow: verde + '1f',
    stone,
    slab,
    'slab-2': slab2,
    rule,
  };
}

export function deriveTheme(accent, source = 'character', palette = []) {
  const lowered = typeof accent === 'string' ? accent.toLowerCase() : '';
  const chosen = HEX6.test(lowered) ? lowered : defaultAccent;
  return {
    source,
    accent: chosen,
    palette: Array.isArray(palette) ? palette.slice(0, 8) : [],
    dark: modeTokens(chosen, 'dark'),
    light: modeTokens(chosen, 'light'),
  };
}

function distance(p, q) {
  return (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2 + (p[2] - q[2]) ** 2;
}

function nearest(point, centres) {
  let best = 0;
  let bestDistance = Infinity;
  centres.forEach((c, i) => {
    const d = distance(point, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  });
  return { index: best, distance: bestDistance };
}

// A weighted k-means in OKLab: the dominant colours of a set of samples, heaviest first.
export function extractPalette(samples, count = 5, rounds = 12) {
  const points = [];
  for (const sample of Array.isArray(samples) ? samples : []) {
    const rgb = sample?.rgb;
    const weight = sample?.weight;
    if (!(typeof weight === 'number' && weight > 0) || !Array.isArray(rgb)) continue;
    if (!rgb.slice(0, 3).every((c) => typeof c === 'number' && Number.isFinite(c)) || rgb.length < 3) continue;
    points.push({ lab: linearToOklab(rgb.slice(0, 3).map(toLinear)), weight });
  }
  if (points.length === 0) return [];

  let first = points[0];
  for (const p of points) if (p.weight > first.weight) first = p;
  const centres = [[...first.lab]];
  const wanted = Math.min(count, points.length);
  while (centres.length < wanted) {
    let best = null;
    let bestValue = -Infinity;
    for (const p of points) {
      const value = nearest(p.lab, centres).distance * p.weight;
      if (value > bestValue) {
        bestValue = value;
        best = p;
      }
    }
    if (bestValue <= 0.000000001) break;
    centres.push([...best.lab]);
  }

  let weights = [];
  const assign = () => {
    weights = centres.map(() => 0);
    const sums = centres.map(() => [0, 0, 0]);
    for (const p of points) {
      const { index } = nearest(p.lab, centres);
      weights[index] += p.weight;
      for (let k = 0; k < 3; k++) sums[index][k] += p.lab[k] * p.weight;
    }
    return sums;
  };
  if (rounds <= 0) assign();
  for (let round = 0; round < rounds; round++) {
    const sums = assign();
    centres.forEach((c, i) => {
      if (weights[i] > 0) for (let k = 0; k < 3; k++) c[k] = sums[i][k] / weights[i];
    });
  }

  const total = weights.reduce((a, b) => a + b, 0);
  return centres
    .map((centre, i) => ({ hex: linearToHex(oklabToLinear(centre)), weight: weights[i] / total, ...labToLch(centre) }))
    .filter((s) => s.weight > 0)
    .sort((a, b) => b.weight - a.weight);
}

// The swatch that makes the best accent: colourful, of a middle lightness, and common.
export function pickAccent(swatches) {
  let best = null;
  let bestScore = 0;
  for (const s of Array.isArray(swatches) ? swatches : []) {
    if (s.c < 0.04 || s.l < 0.18 || s.l > 0.97) continue;
    const score = Math.sqrt(s.weight) * (Math.min(s.c, 0.2) / 0.2) * (1 - Math.abs(s.l - 0.65) * 0.6);
    if (score > bestScore) {
      bestScore = score;
      best = s;
    }
  }
  return best ? best.hex : defaultAccent;
}

export function themeFromSamples(samples) {
  const swatches = extractPalette(samples, 6);
  return {
    swatches,
    theme: deriveTheme(pickAccent(swatches), 'character', swatches.map((s) => s.hex)),
  };
}

function validTokens(set) {
  if (!set || typeof set !== 'object') return false;
  return TOKEN_NAMES.every((name) => {
    const v = set[name];
    if (typeof v !== 'string') return false;
    return name === 'focus' || name === 'glow' ? HEX6_OR_8.test(v) : HEX6.test(v);
  });
}

export function validTheme(value) {
  return (
    !!value &&
    typeof value === 'object' &&
    typeof value.accent === 'string' &&
    HEX6.test(value.accent) &&
    validTokens(value.dark) &&
    validTokens(value.light)
  );
}

const CSS_TOKENS = ['verde', 'verde-soft', 'on-verde', 'verde-hover', 'stone', 'slab', 'slab-2', 'rule'];

function modeDeclarations(set) {
  return CSS_TOKENS.map((name) => `--${name}:${set[name]}`).join(';') + `;--focus:0 0 0 3px ${set.focus}` + `;--kelo-glow:${set.glow}`;
}

// The style rules of a theme; the trebled root selector outranks the style sheet's own tokens.
export function themeCss(theme) {
  if (!validTheme(theme)) return '';
  return (
    `:root:root:root{${modeDeclarations(theme.dark)}}` +
    `:root:root:root[data-theme="light"]{${modeDeclarations(theme.light)}}` +
    '.kelo-stage::before{background:radial-gradient(ellipse,var(--kelo-glow),transparent 68%)}'
  );
}

// The presence character's 3D scene: a transparent canvas with a fixed camera, three lights, a
// reflection environment of light panels and a soft floor shadow, holding the built-in
// character or a custom one from the server's appearance. Loaded lazily by the character host.
//
// Drawing costs a lot without a GPU, so the scene draws on request (see driver.js) and never
// while out of sight. A hidden window keeps its scene and GL context: a scene released and built
// again on the next show (the overlay's, at every voice turn) left about 24 MiB behind in the web
// process each time, while a kept one costs nothing to hold still.
import { Component, createElement as h, memo, useEffect, useMemo, useRef, useState } from 'react';
import { Canvas, useFrame, useThree } from '@react-three/fiber';
import { Box3 } from 'three';
import { Environment } from '@react-three/drei/core/Environment.js';
import { Lightformer } from '@react-three/drei/core/Lightformer.js';
import { ContactShadows } from '@react-three/drei/core/ContactShadows.js';
import { OrbitControls } from '@react-three/drei/core/OrbitControls.js';
import { useAppearance } from '../appearance.js';
import { textFirst } from '../presence.js';
import { CustomCharacter } from '../kit/custom.js';
import { ModelExporter } from '../kit/exporter.js';
import { sourceKey } from '../kit/model.js';
import { createFrameDriver, createRateMonitor, frameRate } from './driver.js';
import { ProceduralCharacter } from './procedural.js';

export const APPEARANCE_WAIT_MS = 6000;

const CAMERA = { position: [0, 0.32, 6.6], fov: 37, near: 0.1, far: 1000 };
// No multisampling: without a GPU it costs about a third of every frame.
const GL = { alpha: true, antialias: false, powerPreference: 'high-performance' };

class CharacterErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error) {
    console.warn('Kelo’s 3D character is unavailable here.', error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return h(
      'div',
      { className: 'fallback' },
      h('span', { className: 'glyph', 'aria-hidden': 'true' }, '◉'),
      h('p', null, `Kelo is ${this.props.state}`),
      h('small', null, '3D isn’t available on this device. State controls remain active.'),
    );
  }
}

function documentVisible() {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

// Whether the container is on screen: in the viewport and in a window that is not hidden.
function useVisibility(ref) {
  const [inView, setInView] = useState(true);
  const [pageShown, setPageShown] = useState(documentVisible);
  useEffect(() => {
    const element = ref.current;
    let observer = null;
    if (element && typeof IntersectionObserver === 'function') {
      observer = new IntersectionObserver((entries) => {
        const last = entries[entries.length - 1];
        if (last) setInView(last.isIntersecting);
      });
      observer.observe(element);
    }
    const onVisibility = () => setPageShown(documentVisible());
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      observer?.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
  return { visible: inView && pageShown, pageShown };
}

// False until the page has been on screen and painted once: a hidden window cannot draw, and
// the scene's first frame (its shaders compiled in software) must not hold up the first paint
// of the rest of the page.
function useArmed(pageShown) {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (armed || !pageShown) return undefined;
    let timer = null;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setArmed(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [armed, pageShown]);
  return armed;
}

// Hands the scene's `invalidate` to the driver and lowers the pixel density on slow machines.
function FrameClock({ driver, onDecline }) {
  const invalidate = useThree((s) => s.invalidate);
  const monitor = useMemo(() => createRateMonitor(onDecline), []);
  const fps = useRef(0);
  useEffect(() => {
    driver.onFrameRate = (value) => {
      fps.current = value;
      if (value === 0) monitor.pause();
    };
    driver.attach(invalidate);
    return () => driver.attach(null);
  }, [driver, invalidate]);
  useFrame(() => monitor.frame(fps.current));
  return null;
}

// Draws the scene last in each frame, unless a streamed reply's text is to be painted in it:
// then the text goes on screen first and the scene is drawn in the next frame.
function Draw() {
  useFrame(({ gl, scene, camera, invalidate }) => {
    if (textFirst.holdsCharacter()) {
      invalidate();
      return;
    }
    gl.render(scene, camera);
  }, 1);
  return null;
}

// The soft floor shadow, rendered from below the character through an orthographic camera:
// its shape does not change as the character rises and sinks, only its darkness, which falls
// with the height over the camera's depth (`far`). Rendering it again costs about as much as a
// frame of the character (a depth pass and four blur passes, with a change of render target
// that makes software GL wait), so it is rendered when the character changes or moves far, and
// the small bobbing in between is followed by the shadow's opacity alone.
export const SHADOW_FAR = 4;
export const SHADOW_OPACITY = 0.52;
export const SHADOW_RERENDER_STEP = 0.25;
const SHADOW_Y = -1.58;
const shadowBox = new Box3();

// The opacity that makes the shadow last rendered look as it would rendered `dy` higher up;
// `gap` is how far the character's underside then was from the camera's far plane.
export function shadowOpacity(dy, gap) {
  if (!(gap > 0)) return SHADOW_OPACITY;
  return SHADOW_OPACITY * Math.min(1.5, Math.max(0, 1 - dy / gap));
}

function FloorShadow() {
  const invalidate = useThree((s) => s.invalidate);
  const scene = useThree((s) => s.scene);
  const [generation, setGeneration] = useState(0);
  const shadow = useRef(null);
  const last = useRef({ y: null, shown: null, gap: 0 });
  useFrame(() => {
    const shown = scene.getObjectByName('KeloAsset')?.children[0] ?? null;
    const y = shown ? shown.position.y * shown.scale.y : 0;
    const material = shadow.current?.children[0]?.material;
    const l = last.current;
    if (shown === l.shown && l.y !== null && Math.abs(y - l.y) < SHADOW_RERENDER_STEP) {
      if (material) material.opacity = shadowOpacity(y - l.y, l.gap);
      return;
    }
    const gap = shown ? SHADOW_FAR - (shadowBox.setFromObject(shown).min.y - SHADOW_Y) : 0;
    last.current = { y, shown, gap };
    if (material) material.opacity = SHADOW_OPACITY;
    setGeneration((g) => g + 1);
    invalidate();
  });
  return h(ContactShadows, {
    key: 'shadow',
    ref: shadow,
    generation,
    position: [0, SHADOW_Y, 0],
    scale: 7,
    resolution: 128,
    far: SHADOW_FAR,
    blur: 2.6,
    opacity: SHADOW_OPACITY,
    frames: 1,
  });
}

// Made once per canvas: the environment is rendered again (and every material's shaders
// rebuilt) whenever its panels change, so the lights must not be rendered anew with each state.
const Lights = memo(function Lights() {
  return [
    h('ambientLight', { key: 'a', color: '#ffffff', intensity: 0.6 }),
    h('directionalLight', { key: 'k', color: '#f2f2ff', intensity: 3.6, position: [-3, 4, 4] }),
    h('directionalLight', { key: 'r', color: '#b7afff', intensity: 3, position: [4, 0, -2] }),
    h(
      Environment,
      { key: 'e', resolution: 128, frames: 1 },
      h(Lightformer, { form: 'rect', intensity: 3, position: [-3, 3, 3], scale: [3, 6, 1], rotation: [0, 0.6, 0] }),
      h(Lightformer, { form: 'rect', intensity: 2, position: [4, 2, 1], scale: [2, 5, 1], rotation: [0, -0.8, 0] }),
      h(Lightformer, { form: 'rect', intensity: 0.9, position: [0, -3, 2], scale: [6, 1, 1], target: [0, 0, 0] }),
    ),
  ];
});

export default function KeloCanvas(props) {
  const {
    state,
    reducedMotion = false,
    tracking = true,
    inspect = false,
    compact = false,
    audioAmplitude = 0,
    onReady,
    onReaction,
    onCustomLoaded,
    onCustomError,
    resetKey,
  } = props;
  const appearance = useAppearance();
  const source = props.source !== undefined ? props.source : appearance.character;
  const accent = props.accent !== undefined ? props.accent : appearance.accent;

  const container = useRef(null);
  const { visible, pageShown } = useVisibility(container);
  const armed = useArmed(pageShown);
  const driver = useMemo(() => createFrameDriver(), []);
  useEffect(() => () => driver.dispose(), [driver]);
  useEffect(() => driver.set({ visible, reducedMotion }), [driver, visible, reducedMotion]);

  const [dpr, setDpr] = useState(() => Math.min(1.5, window.devicePixelRatio || 1));
  const [failedKey, setFailedKey] = useState('');
  const [waited, setWaited] = useState(false);
  const waiting = props.source === undefined && appearance.pending && !appearance.character && !waited;
  useEffect(() => {
    if (!waiting) return undefined;
    const timer = setTimeout(() => setWaited(true), APPEARANCE_WAIT_MS);
    return () => clearTimeout(timer);
  }, [waiting]);

  const readyCalled = useRef(false);
  const latest = useRef(null);
  latest.current = { onReady, onCustomError, onCustomLoaded };

  const key = sourceKey(source);
  const customError = (err) => {
    console.warn('Custom character could not load; showing Kelo.', err);
    setFailedKey(key);
    latest.current.onCustomError?.(err);
  };

  const common = { state, reducedMotion, tracking, inspect, compact, audioAmplitude, accent, onReaction, driver };
  let character = null;
  if (source && key !== failedKey) {
    character = h(CustomCharacter, {
      key,
      ...common,
      source,
      onLoaded: (info) => latest.current.onCustomLoaded?.(info),
      onError: customError,
    });
  } else if (!waiting) {
    character = h(ProceduralCharacter, { key: 'procedural', ...common });
  }

  const scene = [
    h(FrameClock, { key: 'clock', driver, onDecline: () => setDpr(1) }),
    h(Lights, { key: 'lights' }),
    h('group', { key: 'asset', name: 'KeloAsset' }, character),
    h(FloorShadow, { key: 'shadow' }),
    h(OrbitControls, {
      key: `orbit-${String(resetKey ?? '')}`,
      makeDefault: true,
      enabled: inspect,
      enablePan: false,
      minDistance: 3.8,
      maxDistance: 9,
      minPolarAngle: 0.35,
      maxPolarAngle: 0.79 * Math.PI,
      enableDamping: true,
      onChange: () => driver.wake(),
    }),
    h(ModelExporter, { key: 'export' }),
    h(Draw, { key: 'draw' }),
  ];

  return h(
    'div',
    { ref: container, className: 'kelo-canvas', role: 'img', 'aria-label': `Interactive Kelo character, ${state}` },
    !armed
      ? null
      : h(
          CharacterErrorBoundary,
          { state },
          h(
            Canvas,
            {
              camera: CAMERA,
              gl: GL,
              dpr,
              shadows: false,
              frameloop: visible ? 'demand' : 'never',
              fallback: h('div', { className: 'fallback' }, `Kelo is ${state}. WebGL is unavailable.`),
              onCreated: () => {
                if (readyCalled.current) return;
                readyCalled.current = true;
                latest.current.onReady?.();
              },
            },
            scene,
          ),
        ),
  );
}

export { frameRate };

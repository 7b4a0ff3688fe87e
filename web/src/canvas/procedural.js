// The built-in character, made in code: a rounded head with a glassy visor, two glowing eyes, a
// glow arc, a metal slat, four broken orbit arcs and a few particles for the busy states. The
// parts are made once; each drawn frame only writes their transforms, colours and intensities.
import { createElement as h, useEffect, useMemo, useRef } from 'react';
import { useFrame } from '@react-three/fiber';
import * as THREE from 'three';
import { createProceduralState, motionNeed, motionSteps, pokeProcedural, stateColour, stepProcedural } from './motion.js';
import { useCharacterInput } from './input.js';

function standard(options) {
  return new THREE.MeshStandardMaterial(options);
}

function physical(options) {
  return new THREE.MeshPhysicalMaterial(options);
}

export function buildProceduralParts() {
  const root = new THREE.Group();
  root.name = 'KeloProcedural';
  const head = new THREE.Group();
  root.add(head);

  const shell = new THREE.Mesh(
    new THREE.SphereGeometry(1, 64, 48),
    physical({ color: '#41434a', metalness: 0.48, roughness: 0.29, clearcoat: 0.5, clearcoatRoughness: 0.32 }),
  );
  shell.scale.set(1.01, 0.84, 0.78);
  head.add(shell);

  const visor = new THREE.Mesh(
    new THREE.SphereGeometry(1, 48, 32),
    physical({ color: '#080a11', metalness: 0.18, roughness: 0.17, clearcoat: 1, clearcoatRoughness: 0.16 }),
  );
  visor.position.set(0, 0.005, 0.654);
  visor.scale.set(0.84, 0.52, 0.245);
  head.add(visor);

  const eyeGroup = new THREE.Group();
  eyeGroup.position.set(0, 0.035, 0.897);
  head.add(eyeGroup);
  const eyeGeometry = new THREE.CapsuleGeometry(0.052, 0.126, 6, 16);
  const eyes = [-0.235, 0.235].map((x) => {
    const eye = new THREE.Mesh(
      eyeGeometry,
      standard({ color: '#f3efff', emissive: '#e8e0ff', emissiveIntensity: 2.4, toneMapped: false }),
    );
    eye.position.x = x;
    eye.scale.set(1, 1, 0.32);
    eyeGroup.add(eye);
    return eye;
  });

  const glowArc = new THREE.Mesh(
    new THREE.TorusGeometry(0.19, 0.016, 8, 48, 0.72 * Math.PI),
    standard({ color: '#9a8acc', emissive: '#c5bdff', emissiveIntensity: 2 }),
  );
  glowArc.position.set(0, -0.54, 0.55);
  glowArc.rotation.x = 0.65;
  head.add(glowArc);

  const arcLight = new THREE.PointLight('#b5a0ff', 1.8, 2);
  arcLight.position.set(0, -0.55, 0.85);
  head.add(arcLight);

  const slat = new THREE.Mesh(
    new THREE.BoxGeometry(0.12, 0.015, 0.014),
    standard({ color: '#868a97', metalness: 0.8, roughness: 0.3 }),
  );
  slat.position.set(0.74, 0.34, 0.43);
  slat.rotation.set(0, 0.6, -0.2);
  head.add(slat);

  const orbit = new THREE.Group();
  orbit.rotation.set(0.42, 0, -0.24);
  root.add(orbit);
  const arcGeometry = new THREE.TorusGeometry(1.37, 0.047, 8, 36, 0.98);
  const inlayGeometry = new THREE.TorusGeometry(1.369, 0.011, 6, 36, 0.98);
  const beadGeometry = new THREE.SphereGeometry(0.055, 12, 8);
  const arcMaterial = standard({ color: '#7e818c', metalness: 0.78, roughness: 0.25 });
  const inlayMaterial = standard({ color: '#dcd5fc', emissive: '#a59bbf', emissiveIntensity: 0.8, metalness: 0.4, roughness: 0.25 });
  const beadMaterial = standard({ color: '#ddd8f7', emissive: '#b9abe2', emissiveIntensity: 0.4 });
  const segments = [0, 1, 2, 3].map((i) => {
    const segment = new THREE.Group();
    segment.rotation.z = (i * Math.PI) / 2;
    segment.add(new THREE.Mesh(arcGeometry, arcMaterial));
    const inlay = new THREE.Mesh(inlayGeometry, inlayMaterial);
    inlay.position.z = 0.028;
    segment.add(inlay);
    const bead = new THREE.Mesh(beadGeometry, beadMaterial);
    bead.position.set(1.37, 0, 0);
    segment.add(bead);
    orbit.add(segment);
    return segment;
  });

  const particleGroup = new THREE.Group();
  particleGroup.visible = false;
  root.add(particleGroup);
  const particleGeometry = new THREE.BoxGeometry(0.035, 0.035, 0.035);
  const particleMaterial = standard({ color: '#d7ccff', emissive: '#a390da', emissiveIntensity: 1 });
  const particles = Array.from({ length: 7 }, () => {
    const p = new THREE.Mesh(particleGeometry, particleMaterial);
    particleGroup.add(p);
    return p;
  });

  return { root, head, eyeGroup, eyes, glowArc, arcLight, orbit, segments, particleGroup, particles };
}

export function disposeObject(object) {
  object.traverse((node) => {
    node.geometry?.dispose?.();
    const materials = Array.isArray(node.material) ? node.material : node.material ? [node.material] : [];
    for (const material of materials) material.dispose?.();
  });
}

const scratch = new THREE.Color();

// Copies one step's values onto the parts.
export function applyProceduralFrame(parts, st, accent, dt) {
  parts.root.position.set(st.root.x, st.root.y, 0);
  parts.root.scale.setScalar(st.root.scale);
  parts.head.rotation.set(st.head.pitch, st.head.yaw, st.head.roll);
  parts.head.scale.set(st.head.sx, st.head.sy, st.head.sz);
  parts.eyeGroup.position.set(st.eyes.x, st.eyes.y, 0.897);
  parts.eyeGroup.scale.set(1, st.eyes.scaleY, 1);
  parts.orbit.rotation.set(st.orbit.pitch, 0, st.orbit.roll);
  parts.segments.forEach((segment, i) => {
    const v = st.segments[i];
    segment.rotation.set(v.pitch, 0, v.roll);
    segment.position.set(v.x, v.y, v.z);
    segment.scale.setScalar(v.scale);
  });
  scratch.set(stateColour(st.state, accent));
  const glowMaterial = parts.glowArc.material;
  glowMaterial.emissive.lerp(scratch, Math.min(1, 5 * dt));
  glowMaterial.emissiveIntensity = st.glow;
  for (const eye of parts.eyes) {
    eye.material.color.lerp(scratch, Math.min(1, 3 * dt));
    eye.material.emissiveIntensity = st.eyeGlow;
  }
  parts.arcLight.intensity = st.arcLight;
  parts.particleGroup.visible = st.particlesShown;
  if (st.particlesShown) {
    parts.particles.forEach((p, j) => {
      const v = st.particles[j];
      p.position.set(v.x, v.y, v.z);
      p.scale.setScalar(v.scale);
    });
  }
}

export function ProceduralCharacter(props) {
  const { state, reducedMotion = false, tracking = true, inspect = false, compact = false, audioAmplitude = 0, accent, onReaction, driver } = props;
  const parts = useMemo(() => buildProceduralParts(), []);
  const st = useMemo(() => createProceduralState(), []);
  const input = useRef(props);
  input.current = { state, reducedMotion, tracking, inspect, compact, audioAmplitude };
  const reactionRef = useRef(onReaction);
  reactionRef.current = onReaction;

  useEffect(() => () => disposeObject(parts.root), [parts]);

  const poke = () => {
    const line = pokeProcedural(st, { reducedMotion: input.current.reducedMotion });
    if (line) {
      driver?.wake();
      reactionRef.current?.(line);
    }
  };

  const handlers = useCharacterInput(st, driver, poke, inspect);

  useFrame((_, delta) => {
    for (const dt of motionSteps(delta)) {
      stepProcedural(st, input.current, dt);
      applyProceduralFrame(parts, st, accent, dt);
    }
    driver?.report(st, input.current, motionNeed);
  });

  return h('primitive', { object: parts.root, ...handlers });
}

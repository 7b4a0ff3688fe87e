import { describe, expect, test, vi } from 'vitest';
import * as THREE from 'three';
import { load } from '../harness/page.js';

const kit = () => load('kit/model.js');

function box(w, h, d) {
  return new THREE.Mesh(new THREE.BoxGeometry(w, h, d), new THREE.MeshStandardMaterial());
}

describe('a character reads only its own files', () => {
  const source = {
    format: 'obj',
    version: 'v3',
    main: 'Kelo.obj',
    files: { 'Kelo.obj': 'blob:app/1', 'body.png': 'blob:app/2', 'Kelo Skin.mtl': 'blob:app/3' },
  };

  test.each([
    ['its own file, by its address', 'blob:app/1', 'blob:app/1'],
    ['inline data', 'data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['a relative path in another folder and case', 'textures/Body.PNG', 'blob:app/2'],
    ['a Windows path', 'C:\\art\\textures\\BODY.png', 'blob:app/2'],
    ['a query string', 'body.png?v=7', 'blob:app/2'],
    ['a percent-encoded name', 'materials/kelo%20skin.MTL', 'blob:app/3'],
    ['a remote address, by its file name', 'https://cdn.example.net/models/body.png', 'blob:app/2'],
    ['a page address next to the model', 'blob:app/textures/body.png', 'blob:app/2'],
  ])('%s', async (_name, requested, expected) => {
    const { resolveCharacterUrl } = await kit();
    expect(resolveCharacterUrl(source)(requested)).toBe(expected);
  });

  test.each([
    ['a remote file it does not hold', 'https://tracker.example.net/pixel.gif'],
    ['another object of the page', 'blob:app/99'],
    ['a local file', 'file:///etc/passwd'],
    ['a malformed escape', 'textures/%E0%A4%A.png'],
    ['nothing', ''],
  ])('%s gives an empty resource of the page', async (_name, requested) => {
    const { resolveCharacterUrl, emptyResourceUrl } = await kit();
    const url = resolveCharacterUrl(source)(requested);
    expect(url).toBe(emptyResourceUrl());
    expect(url.startsWith('blob:') || url === 'data:,').toBe(true);
  });

  test('a file table with odd names or values is read safely', async () => {
    const { resolveCharacterUrl, emptyResourceUrl, mainFileUrl } = await kit();
    const odd = JSON.parse('{"__proto__": "blob:app/p", "toString": 5}');
    const resolve = resolveCharacterUrl({ files: odd, main: 'toString' });
    expect(resolve('__proto__')).toBe('blob:app/p');
    expect(resolve('toString')).toBe(emptyResourceUrl());
    expect(mainFileUrl({ files: odd, main: 'toString' })).toBe(undefined);
    expect(mainFileUrl({ files: {}, main: 'constructor' })).toBe(undefined);
  });

  test('a missing main file fails with its sentence', async () => {
    const { loadCharacterModel } = await kit();
    await expect(loadCharacterModel({ format: 'glb', main: 'a.glb', files: {} })).rejects.toThrow('The model file is missing.');
    await expect(loadCharacterModel(null)).rejects.toThrow('The model file is missing.');
  });

  test('material files come through the resolver, and a failed one fails the load', async () => {
    const { loadCharacterModel } = await kit();
    const asked = [];
    vi.stubGlobal('fetch', async (request) => {
      const url = typeof request === 'string' ? request : request.url;
      asked.push(url);
      if (url === 'blob:app/bad') return new Response('', { status: 404 });
      if (url === 'blob:app/mtl') return new Response('newmtl skin\nKd 1 0 0\n');
      return new Response('mtllib https://cdn.example.net/x.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl skin\nf 1 2 3\n');
    });
    const files = { 'k.obj': 'blob:app/obj', 'a.mtl': 'blob:app/mtl', 'b.mtl': 'blob:app/bad' };
    const { model, clips } = await loadCharacterModel({ format: 'obj', main: 'k.obj', materials: ['A.MTL'], files });
    expect(clips).toEqual([]);
    expect(asked.sort()).toEqual(['blob:app/mtl', 'blob:app/obj']);
    const mesh = model.children[0];
    expect(mesh.material.name).toBe('skin');
    expect(mesh.material.color.getHexString()).toBe('ff0000');

    await expect(
      loadCharacterModel({ format: 'obj', main: 'k.obj', materials: ['a.mtl', 'b.mtl'], files }),
    ).rejects.toThrow("A material file couldn't be loaded.");
  });
});

describe('fitting and measuring', () => {
  test.each([
    ['a tall model stands 2.5 high', [1, 10, 1], 0.25],
    ['a flat model fits the sphere of radius 1.45', [10, 10, 0], 1.45 / Math.hypot(5, 5)],
    ['a small model is enlarged', [0.1, 0.1, 0.1], 1.45 / (Math.sqrt(3) * 0.05)],
  ])('%s', async (_name, [w, h, d], scale) => {
    const { fitCharacter } = await kit();
    const model = box(w, h, d);
    model.position.set(3, -2, 1);
    const holder = fitCharacter(model);
    const inner = holder.children[0];
    expect(inner.scale.x).toBeCloseTo(scale, 3);
    const fitted = new THREE.Box3().setFromObject(holder, true);
    const centre = fitted.getCenter(new THREE.Vector3());
    expect(centre.length()).toBeLessThan(1e-6);
    expect(model.frustumCulled).toBe(false);
    expect(model.castShadow).toBe(false);
  });

  test('a model without vertices has no visible size', async () => {
    const { fitCharacter } = await kit();
    expect(() => fitCharacter(new THREE.Group())).toThrow('The model has no visible size.');
    const broken = box(1, 1, 1);
    broken.geometry.attributes.position.setXYZ(0, Infinity, 0, 0);
    expect(() => fitCharacter(broken)).toThrow('The model has no visible size.');
  });

  test('triangles are counted from indices, else from vertices', async () => {
    const { countTriangles } = await kit();
    const group = new THREE.Group();
    group.add(box(1, 1, 1)); // indexed: 12 triangles
    group.add(new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1).toNonIndexed())); // 36 vertices
    group.add(new THREE.Mesh(new THREE.BufferGeometry())); // nothing
    expect(countTriangles(group)).toBe(24);
  });

  test('releasing a model frees its geometries, materials and textures', async () => {
    const { disposeCharacter } = await kit();
    const texture = new THREE.Texture();
    const material = new THREE.MeshStandardMaterial({ map: texture });
    const mesh = new THREE.Mesh(new THREE.BoxGeometry(), [material, new THREE.MeshBasicMaterial()]);
    const freed = [];
    for (const thing of [texture, material, mesh.geometry]) thing.addEventListener('dispose', () => freed.push(thing));
    disposeCharacter(mesh);
    expect(freed).toHaveLength(3);
  });

  test('rotations are kept within one turn', async () => {
    const { normaliseRotation } = await kit();
    expect([-90, 720, 45.5, 360, -720, 'x'].map(normaliseRotation)).toEqual([270, 0, 45.5, 0, 0, 0]);
  });
});

describe('which clip plays', () => {
  const clips = (...names) => names.map((name) => new THREE.AnimationClip(name, 1, []));
  const table = async (list) => {
    const { clipForState } = await kit();
    const states = ['idle', 'listening', 'thinking', 'working', 'researching', 'coding', 'writing', 'waiting', 'speaking', 'success', 'error', 'sleeping'];
    return Object.fromEntries(states.map((s) => [s, clipForState(s, list)?.name ?? null]));
  };

  test('by name, falling back to the idle clip', async () => {
    expect(await table(clips('Walk', 'Idle', 'Wave'))).toEqual({
      idle: 'Idle', listening: 'Idle', thinking: 'Idle', working: 'Walk', researching: 'Walk', coding: 'Walk',
      writing: 'Walk', waiting: 'Idle', speaking: 'Idle', success: 'Wave', error: 'Idle', sleeping: 'Idle',
    });
  });

  test('the first matching clip in file order wins', async () => {
    const t = await table(clips('Idle', 'Walk', 'Wave'));
    expect([t.working, t.coding, t.success]).toEqual(['Idle', 'Idle', 'Wave']);
  });

  test('one clip plays everywhere; unmatched clips give none', async () => {
    expect(new Set(Object.values(await table(clips('Dance'))))).toEqual(new Set(['Dance']));
    expect(new Set(Object.values(await table(clips('Dance', 'Spin'))))).toEqual(new Set([null]));
    expect((await table(clips('Nod', 'Idle'))).error).toBe('Nod');
    expect((await table([])).idle).toBe(null);
  });
});

describe('colours of a character', () => {
  test('weighted by visible surface, shared between materials, read in sRGB', async () => {
    const { collectCharacterColours, estimateSurfaceArea } = await load('kit/colours.js');
    const red = new THREE.Mesh(new THREE.PlaneGeometry(2, 1), new THREE.MeshStandardMaterial({ color: '#ff0000' }));
    red.scale.set(2, 2, 2);
    const two = new THREE.Mesh(new THREE.PlaneGeometry(1, 1), [
      new THREE.MeshStandardMaterial({ color: '#808080' }),
      new THREE.MeshStandardMaterial({ color: '#0000ff', transparent: true, opacity: 0.1 }),
    ]);
    const hidden = new THREE.Mesh(new THREE.PlaneGeometry(9, 9), new THREE.MeshStandardMaterial());
    hidden.visible = false;
    const holder = new THREE.Group();
    holder.add(red, two, hidden);
    holder.updateMatrixWorld(true);
    expect(estimateSurfaceArea(red)).toBeCloseTo(2 * 4, 5);
    const samples = collectCharacterColours(holder, { raster: null, cache: new Map() });
    expect(samples).toHaveLength(2);
    expect(samples[0].weight).toBeCloseTo(8, 5);
    expect(samples[0].rgb.map((c) => Math.round(c * 255))).toEqual([255, 0, 0]);
    expect(samples[1].weight).toBeCloseTo(0.5, 5);
    expect(samples[1].rgb.map((c) => Math.round(c * 255))).toEqual([128, 128, 128]);
  });

  test('texture pixels count when opaque, once per image', async () => {
    const { sampleTextureColours } = await load('kit/colours.js');
    const draws = [];
    const raster = {
      clearRect() {},
      drawImage(image) {
        draws.push(image);
      },
      getImageData: () => ({ data: new Uint8ClampedArray([255, 0, 0, 255, 0, 255, 0, 127, 0, 0, 255, 128]) }),
    };
    const sampler = { raster, cache: new Map() };
    const image = {};
    const colours = sampleTextureColours({ image }, sampler);
    expect(colours).toEqual([[1, 0, 0], [0, 0, 1]]);
    expect(sampleTextureColours({ image }, sampler)).toBe(colours);
    expect(draws).toHaveLength(1);
    const unreadable = { ...raster, getImageData: () => { throw new Error('tainted'); } };
    expect(sampleTextureColours({ image: {} }, { raster: unreadable, cache: new Map() })).toBe(null);
  });
});

describe('a custom character in the scene', () => {
  test('turns back to face the viewer the short way once it stops spinning', async () => {
    const { createCustomState, stepCustom } = await load('kit/custom.js');
    const st = createCustomState();
    for (let i = 0; i < 300; i++) stepCustom(st, { state: 'thinking' }, 1 / 30);
    expect(st.spin).toBeGreaterThan(4);
    for (let i = 0; i < 300; i++) stepCustom(st, { state: 'idle' }, 1 / 30);
    expect(st.spin).toBeCloseTo(2 * Math.PI, 2);
  });

  test('reacts to pokes with one of the four lines, but not asleep or with reduced motion', async () => {
    const { createCustomState, pokeCustom } = await load('kit/custom.js');
    const st = createCustomState();
    st.state = 'idle';
    st.t = 4;
    expect(pokeCustom(st, { random: () => 0.99 })).toBe('I’m still right here.');
    expect(st.pokeAt).toBe(4);
    expect(pokeCustom(st, { reducedMotion: true })).toBe(null);
    st.state = 'sleeping';
    expect(pokeCustom(st)).toBe(null);
  });

  test('speaks with a made-up level when no audio arrives, and holds the mixer with reduced motion', async () => {
    const { createCustomState, stepCustom } = await load('kit/custom.js');
    const st = createCustomState();
    let tallest = 0;
    for (let i = 0; i < 60; i++) {
      stepCustom(st, { state: 'speaking' }, 1 / 30);
      tallest = Math.max(tallest, st.scale[1] / st.scale[0]);
    }
    expect(tallest).toBeGreaterThan(1.01);
    expect(stepCustom(st, { state: 'idle', reducedMotion: true }, 1 / 30).dt).toBe(0);
  });
});

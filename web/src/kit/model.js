// Custom characters from the server: loading one from its downloaded files, fitting it to the
// scene, counting and releasing it, and choosing its animation clip for a presence state.
//
// A model only ever reads its own downloaded files: every address it names (a texture, a
// buffer, a material file; relative, absolute, remote or another page object URL) is mapped by
// its final file name to one of those files, or to an empty resource.
import { Box3, Group, LoadingManager, Vector3 } from 'three';

let emptyResource = null;

// An empty file served from the page itself, so a name the character does not hold loads
// nothing, from nowhere, within the page's content policy.
export function emptyResourceUrl() {
  if (emptyResource === null) {
    try {
      emptyResource = URL.createObjectURL(new Blob([], { type: 'application/octet-stream' }));
    } catch {
      emptyResource = 'data:,';
    }
  }
  return emptyResource;
}

function ownEntries(files) {
  if (!files || typeof files !== 'object') return [];
  return Object.entries(files).filter(([name, url]) => typeof name === 'string' && typeof url === 'string');
}

function finalName(url) {
  const path = url.split('?')[0];
  const piece = path.split(/[/\\]/).pop() ?? '';
  let name;
  try {
    name = decodeURIComponent(piece);
  } catch {
    name = piece;
  }
  return name.toLowerCase();
}

export function resolveCharacterUrl(source) {
  const entries = ownEntries(source?.files);
  const byName = new Map(entries.map(([name, url]) => [name.toLowerCase(), url]));
  const own = new Set(entries.map(([, url]) => url));
  return (requested) => {
    const url = String(requested ?? '');
    // Inline data holds everything it needs; the character's own files are what it may load.
    if (own.has(url) || url.startsWith('data:')) return url;
    return byName.get(finalName(url)) ?? emptyResourceUrl();
  };
}

export function mainFileUrl(source) {
  const files = source?.files;
  if (!files || typeof files !== 'object' || typeof source.main !== 'string') return undefined;
  if (!Object.hasOwn(files, source.main)) return undefined;
  const url = files[source.main];
  return typeof url === 'string' && url !== '' ? url : undefined;
}

export function sourceKey(source) {
  if (!source) return '';
  return `${source.version ?? ''}|${mainFileUrl(source) ?? ''}`;
}

let gltfModule = null;
let objModules = null;

export async function loadCharacterModel(source) {
  const resolve = resolveCharacterUrl(source);
  const manager = new LoadingManager();
  manager.setURLModifier(resolve);
  const main = mainFileUrl(source);
  if (!main) throw new Error('The model file is missing.');

  if (source.format === 'glb') {
    gltfModule ??= import('three/examples/jsm/loaders/GLTFLoader.js');
    const { GLTFLoader } = await gltfModule;
    const gltf = await new GLTFLoader(manager).loadAsync(main);
    const model = gltf.scene ?? gltf.scenes?.[0];
    if (!model) throw new Error('The model has no visible size.');
    return { model, clips: Array.isArray(gltf.animations) ? gltf.animations : [] };
  }

  objModules ??= Promise.all([import('three/examples/jsm/loaders/OBJLoader.js'), import('three/examples/jsm/loaders/MTLLoader.js')]);
  const [{ OBJLoader }, { MTLLoader }] = await objModules;
  const names = Array.isArray(source.materials) ? source.materials.filter((n) => typeof n === 'string') : [];
  const loader = new OBJLoader(manager);
  if (names.length > 0) {
    const texts = await Promise.all(
      names.map(async (name) => {
        const response = await fetch(resolve(name));
        if (!response.ok) throw new Error("A material file couldn't be loaded.");
        return response.text();
      }),
    );
    const materials = new MTLLoader(manager).parse(texts.join('\n'), '');
    materials.preload();
    loader.setMaterials(materials);
  }
  const model = await loader.loadAsync(main);
  return { model, clips: [] };
}

export function fitCharacter(model) {
  const holder = new Group();
  const inner = new Group();
  inner.add(model);
  holder.add(inner);
  holder.updateMatrixWorld(true);
  const box = new Box3().setFromObject(model, true);
  if (box.isEmpty() || !Number.isFinite(box.min.x) || !Number.isFinite(box.max.y)) {
    throw new Error('The model has no visible size.');
  }
  const size = box.getSize(new Vector3());
  const centre = box.getCenter(new Vector3());
  const k = Math.min(1.45 / Math.max(size.length() / 2, 0.000001), 2.5 / Math.max(size.y, 0.000001));
  inner.scale.setScalar(k);
  inner.position.copy(centre).multiplyScalar(-k);
  model.traverse((node) => {
    if (node.isMesh) {
      node.castShadow = false;
      node.frustumCulled = false;
    }
  });
  holder.updateMatrixWorld(true);
  return holder;
}

export function countTriangles(object) {
  let total = 0;
  object?.traverse?.((node) => {
    const geometry = node.isMesh ? node.geometry : null;
    if (!geometry) return;
    const n = geometry.index ? geometry.index.count : (geometry.attributes?.position?.count ?? 0);
    total += Math.floor(n / 3);
  });
  return total;
}

export function disposeCharacter(object) {
  object?.traverse?.((node) => {
    if (!node.isMesh) return;
    node.geometry?.dispose?.();
    const materials = Array.isArray(node.material) ? node.material : node.material ? [node.material] : [];
    for (const material of materials) {
      for (const value of Object.values(material)) if (value && value.isTexture) value.dispose();
      material.dispose?.();
    }
  });
}

const WORKING = 'work|type|walk|busy|idle';
export const CLIP_PATTERNS = Object.freeze({
  idle: 'idle|breath|stand|rest',
  listening: 'listen|attent|idle',
  thinking: 'think|ponder|idle',
  speaking: 'talk|speak|say|chat',
  waiting: 'wait|idle',
  success: 'happy|cheer|success|celebrat|jump|yes|wave',
  error: 'sad|error|no|shake|fail',
  sleeping: 'sleep|rest|idle',
  working: WORKING,
  researching: WORKING,
  coding: WORKING,
  writing: WORKING,
});

function matching(pattern, clips) {
  const re = new RegExp(pattern, 'i');
  return clips.find((clip) => re.test(String(clip?.name ?? '')));
}

export function clipForState(state, clips) {
  if (!Array.isArray(clips) || clips.length === 0) return null;
  const pattern = Object.hasOwn(CLIP_PATTERNS, state) ? CLIP_PATTERNS[state] : CLIP_PATTERNS.idle;
  return matching(pattern, clips) ?? matching(CLIP_PATTERNS.idle, clips) ?? (clips.length === 1 ? clips[0] : null);
}

export function normaliseRotation(degrees) {
  const d = Number(degrees);
  if (!Number.isFinite(d)) return 0;
  return (((d % 360) + 360) % 360) + 0;
}

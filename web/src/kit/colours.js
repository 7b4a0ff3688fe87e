// The colours a custom character is made of, weighted by how much of its surface shows them:
// the samples from which the kit's preview derives a palette and a theme.
import { Color, SRGBColorSpace, Vector3 } from 'three';

const RASTER = 24;
const MAX_TRIANGLES = 40_000;

function makeRaster() {
  try {
    const canvas = document.createElement('canvas');
    canvas.width = RASTER;
    canvas.height = RASTER;
    return canvas.getContext('2d', { willReadFrequently: true });
  } catch {
    return null;
  }
}

export function createSampler(raster = makeRaster()) {
  return { raster, cache: new Map() };
}

// Colours of a texture's opaque pixels (0 to 1), read from a small copy of its image; none when
// the image cannot be read back.
export function sampleTextureColours(texture, sampler) {
  const image = texture?.image;
  if (!image) return null;
  if (sampler.cache.has(image)) return sampler.cache.get(image);
  let colours = null;
  try {
    const ctx = sampler.raster;
    if (!ctx) throw new Error('no raster');
    ctx.clearRect(0, 0, RASTER, RASTER);
    ctx.drawImage(image, 0, 0, RASTER, RASTER);
    const { data } = ctx.getImageData(0, 0, RASTER, RASTER);
    colours = [];
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] >= 128) colours.push([data[i] / 255, data[i + 1] / 255, data[i + 2] / 255]);
    }
  } catch {
    colours = null;
  }
  sampler.cache.set(image, colours);
  return colours;
}

const a = new Vector3();
const b = new Vector3();
const c = new Vector3();
const scale = new Vector3();

export function estimateSurfaceArea(mesh) {
  const geometry = mesh?.geometry;
  const position = geometry?.attributes?.position;
  if (!position) return 0;
  const index = geometry.index;
  const n = Math.floor((index ? index.count : position.count) / 3);
  const k = Math.max(1, Math.ceil(n / MAX_TRIANGLES));
  let sum = 0;
  for (let tri = 0; tri < n; tri += k) {
    const i0 = index ? index.getX(3 * tri) : 3 * tri;
    const i1 = index ? index.getX(3 * tri + 1) : 3 * tri + 1;
    const i2 = index ? index.getX(3 * tri + 2) : 3 * tri + 2;
    a.fromBufferAttribute(position, i0);
    b.fromBufferAttribute(position, i1).sub(a);
    c.fromBufferAttribute(position, i2).sub(a);
    sum += b.cross(c).length() / 2;
  }
  mesh.getWorldScale(scale);
  return (sum * k * Math.abs(scale.x * scale.y + scale.y * scale.z + scale.x * scale.z)) / 3;
}

export function collectCharacterColours(holder, sampler = createSampler()) {
  const samples = [];
  if (!holder) return samples;
  holder.updateMatrixWorld(true);
  holder.traverse((node) => {
    if (!node.isMesh || !node.visible || !node.geometry) return;
    const materials = (Array.isArray(node.material) ? node.material : [node.material]).filter(Boolean);
    if (materials.length === 0) return;
    const share = estimateSurfaceArea(node) / materials.length;
    if (!(share > 0)) return;
    for (const material of materials) {
      if (material.visible === false || (material.transparent && material.opacity < 0.15)) continue;
      const base = new Color(1, 1, 1);
      if (material.color?.isColor) material.color.getRGB(base, SRGBColorSpace);
      const tint = [base.r, base.g, base.b];
      const texture = sampleTextureColours(material.map, sampler);
      if (texture && texture.length > 0) {
        const weight = share / texture.length;
        for (const rgb of texture) samples.push({ rgb: rgb.map((v, i) => v * tint[i]), weight });
      } else {
        samples.push({ rgb: tint, weight: share });
      }
    }
  });
  return samples;
}

// Answers the page event "kelo-export" with a binary glTF of the character as it stands: a
// copy of the `KeloAsset` group without its lights, as an object URL in "kelo-exported", or
// "kelo-export-failed".
import { useEffect } from 'react';
import { useThree } from '@react-three/fiber';

let exporterModule = null;

export async function exportCharacter(scene) {
  exporterModule ??= import('three/examples/jsm/exporters/GLTFExporter.js');
  const { GLTFExporter } = await exporterModule;
  const asset = scene.getObjectByName('KeloAsset');
  if (!asset) throw new Error('Kelo model is not ready');
  const copy = asset.clone(true);
  const lights = [];
  copy.traverse((node) => {
    if (node.isLight) lights.push(node);
  });
  for (const light of lights) light.removeFromParent();
  copy.updateMatrixWorld(true);
  const data = await new GLTFExporter().parseAsync(copy, { binary: true });
  if (!(data instanceof ArrayBuffer)) throw new Error('Expected GLB data');
  return URL.createObjectURL(new Blob([data], { type: 'model/gltf-binary' }));
}

export function ModelExporter() {
  const scene = useThree((s) => s.scene);
  useEffect(() => {
    let running = false;
    const onExport = () => {
      if (running) return;
      running = true;
      exportCharacter(scene)
        .then(
          (url) => window.dispatchEvent(new CustomEvent('kelo-exported', { detail: { url } })),
          (err) => {
            console.warn('Kelo could not export its character.', err);
            window.dispatchEvent(new Event('kelo-export-failed'));
          },
        )
        .finally(() => {
          running = false;
        });
    };
    window.addEventListener('kelo-export', onExport);
    return () => window.removeEventListener('kelo-export', onExport);
  }, [scene]);
  return null;
}

// Stand-in for the 3D presence character until the scene lands: it keeps the module's contract
// (one component, a `kelo-canvas` container labelled with the state, `onReady` once created)
// and shows the logo mark where the character will stand.
import { createElement as h, useEffect } from 'react';

export default function KeloCanvas({ state, onReady }) {
  useEffect(() => {
    onReady?.();
    // Reported once, when the canvas is created.
  }, []);
  return h(
    'div',
    { className: 'kelo-canvas', 'aria-label': `Interactive Kelo character, ${state}`, role: 'img' },
    h('div', { className: 'fallback' }, 'Kelo'),
  );
}

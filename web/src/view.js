// The teardown list of the view on screen.
import { clearPresence } from './presence.js';

export const viewCleanups = [];

// Runs and empties every teardown of the shown view, then empties the presence map. A teardown
// that fails does not keep the others from running.
export function resetView() {
  const cleanups = viewCleanups.splice(0, viewCleanups.length);
  for (const cleanup of cleanups) {
    try {
      const result = cleanup();
      if (result && typeof result.catch === 'function') result.catch(() => {});
    } catch (err) {
      console.warn('A view teardown failed.', err);
    }
  }
  clearPresence();
}

// The teardown list of the view on screen, and the one way to tear that view down.
import { clearPresence } from './presence.js';

export const viewCleanups = [];

function runCleanup(cleanup) {
  try {
    const result = cleanup();
    if (result && typeof result.catch === 'function') result.catch(() => {});
  } catch (err) {
    console.warn('A view teardown failed.', err);
  }
}

// Runs and empties every teardown of the shown view, then empties the presence map. A teardown
// that fails does not keep the others from running.
export function resetView() {
  const cleanups = viewCleanups.splice(0, viewCleanups.length);
  for (const cleanup of cleanups) runCleanup(cleanup);
  clearPresence();
}

// A view's own teardown list, entered into `viewCleanups` at once. A view that registers
// something after an `await` adds it here: once the view has been torn down, the teardown runs
// at once instead of landing in the list of the view shown next. `alive` tells late answers
// whether they may still write into the page. `close` ends the scope before the view ends (a
// sheet closed over the view that stays), taking it out of `viewCleanups`.
export function openViewScope() {
  const cleanups = [];
  const scope = {
    alive: true,
    add(cleanup) {
      if (typeof cleanup !== 'function') return cleanup;
      if (scope.alive) cleanups.push(cleanup);
      else runCleanup(cleanup);
      return cleanup;
    },
    close,
  };
  function close() {
    if (!scope.alive) return;
    scope.alive = false;
    const at = viewCleanups.indexOf(close);
    if (at >= 0) viewCleanups.splice(at, 1);
    for (const cleanup of cleanups.splice(0, cleanups.length)) runCleanup(cleanup);
  }
  viewCleanups.push(close);
  return scope;
}

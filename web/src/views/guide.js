// The Guide's page global as far as this version of the page has it: instances can be created
// and driven, and show nothing yet.
function create() {
  return {
    isNew: false,
    open() {},
    close() {},
    destroy() {},
    start() {},
    openTopic() {},
  };
}

export const KeloGuide = Object.freeze({ create });

export function installGuide() {
  window.KeloGuide = KeloGuide;
}

// Drag handler: a primary-button press on an element that itself carries the
// drag mark (data-orvane-drag-region, any value but "false") moves the
// window; a double press toggles maximise. Registered at document start, so
// it is the first listener on the document and can stop the press there.
(() => {
  'use strict';
  const ATTRIBUTE = 'data-orvane-drag-region';
  const internals = window.__ORVANE_INTERNALS__;
  if (!internals) return;

  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const mark = target.getAttribute(ATTRIBUTE);
    if (mark === null || mark === 'false') return;
    if (event.button !== 0) return;
    // detail counts the presses of a click series; a third press does nothing.
    const clicks = event.detail || 1;
    if (clicks > 2) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const cmd = clicks === 2 ? 'window.toggle_maximize' : 'window.start_dragging';
    internals.invoke(cmd, { label: internals.metadata.currentWindow.label }).catch((err) => {
      console.error('[drag] ' + cmd + ' failed:', err);
    });
  });
})();

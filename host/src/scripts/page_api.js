// Global page API: the host's page interface and those of the global-shortcut
// service and the URL opener, as one read-only global object. The pages use
// their own compiled page interface instead; this is for scripts typed into
// the console of a debug build and for third-party page code.
(() => {
  'use strict';
  const internals = window.__ORVANE_INTERNALS__;
  if (!internals || Object.prototype.hasOwnProperty.call(window, '__ORVANE__')) return;
  const { invoke, transformCallback } = internals;

  const core = Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback: internals.unregisterCallback,
  });

  const globalShortcut = Object.freeze({
    register(shortcuts, handler) {
      const list = Array.isArray(shortcuts) ? shortcuts : [shortcuts];
      return invoke('global_shortcut.register', {
        shortcuts: list,
        handler: transformCallback(handler),
      });
    },
    rebind(from, to) {
      return invoke('global_shortcut.rebind', { from, to });
    },
    unregister(shortcuts) {
      const list = Array.isArray(shortcuts) ? shortcuts : [shortcuts];
      return invoke('global_shortcut.unregister', { shortcuts: list });
    },
    unregisterAll() {
      return invoke('global_shortcut.unregister_all', {});
    },
    isRegistered(shortcut) {
      return invoke('global_shortcut.is_registered', { shortcut });
    },
  });

  const opener = Object.freeze({
    openUrl(url) {
      return invoke('opener.open_url', { url });
    },
  });

  Object.defineProperty(window, '__ORVANE__', {
    value: Object.freeze({ core, globalShortcut, opener }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();

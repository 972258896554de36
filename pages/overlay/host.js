// The overlay page's interface to the host: the only module that talks to the
// page bridge. Every call returns a promise that rejects with the host's error
// text; outside the host (no bridge) every call rejects.

const NO_BRIDGE = 'The host bridge is not available in this page';

const internals = () => window.__ORVANE_INTERNALS__;

export function invoke(cmd, args = {}) {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.invoke(cmd, args);
}

function windowHandle(label) {
  const call = (cmd, extra = {}) => invoke(cmd, { label, ...extra });
  return Object.freeze({
    label,
    isVisible: () => call('window.is_visible'),
    hide: () => call('window.hide'),
    show: () => call('window.show'),
    setFocus: () => call('window.set_focus'),
    close: () => call('window.close'),
    setResizable: (resizable) => call('window.set_resizable', { value: Boolean(resizable) }),
  });
}

// The handle of the page's own window. Throws when the page runs outside the
// host, so callers learn at once that no window can be reached.
export function getCurrentWindow() {
  const bridge = internals();
  if (!bridge) throw new Error(NO_BRIDGE);
  return windowHandle(bridge.metadata?.currentWindow?.label ?? 'main');
}

// Registers system-wide hotkeys; `handler` gets one report { shortcut, id,
// state } per press ("Pressed") and release ("Released").
export function registerShortcuts(shortcuts, handler) {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  const channel = bridge.transformCallback(handler);
  return bridge.invoke('global_shortcut.register', { shortcuts, handler: channel }).catch((err) => {
    // The host holds no registration, so nothing will ever arrive here.
    bridge.unregisterCallback(channel);
    throw err;
  });
}

export function unregisterAllShortcuts() {
  return invoke('global_shortcut.unregister_all', {});
}

// Opens a web address in the system's default handler (the browser).
export function openUrl(url) {
  return invoke('opener.open_url', { url: String(url) });
}

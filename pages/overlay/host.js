// The overlay page's interface to the host: the only module that talks to the
// page bridge. Every call returns a promise that rejects with the host's error
// text; outside the host (no bridge) every call rejects.

const internals = () => window.__ORVANE_INTERNALS__;

export function invoke(cmd, args = {}) {
  const bridge = internals();
  if (!bridge) return Promise.reject('The host bridge is not available in this page');
  return bridge.invoke(cmd, args);
}

function currentLabel() {
  return internals()?.metadata?.currentWindow?.label ?? 'main';
}

// The page's own window, addressed by its label.
export const currentWindow = {
  get label() {
    return currentLabel();
  },
  isVisible: () => invoke('window.is_visible', { label: currentLabel() }),
  hide: () => invoke('window.hide', { label: currentLabel() }),
  show: () => invoke('window.show', { label: currentLabel() }),
  setFocus: () => invoke('window.set_focus', { label: currentLabel() }),
  close: () => invoke('window.close', { label: currentLabel() }),
  setResizable: (resizable) => invoke('window.set_resizable', { label: currentLabel(), value: Boolean(resizable) }),
};

// Registers system-wide hotkeys; `handler` gets one report { shortcut, id,
// state } per press ("Pressed") and release ("Released").
export function registerShortcuts(shortcuts, handler) {
  const bridge = internals();
  if (!bridge) return Promise.reject('The host bridge is not available in this page');
  const channel = bridge.transformCallback(handler);
  return bridge.invoke('global_shortcut.register', { shortcuts, handler: channel }).catch((err) => {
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

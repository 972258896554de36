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
    // Glance mode: on, the pointer and clicks pass through the window to the
    // one beneath, and it never takes the focus; it stays shown. Rejects (and
    // the window stays as it was) when the system cannot do it.
    setClickThrough: (on) => call('window.set_click_through', { value: Boolean(on) }),
    isClickThrough: () => call('window.is_click_through'),
    // Gives the focus back to the window that had it before the overlay took
    // it (the game). Resolves true when it did; false when the overlay does
    // not have the focus or that window has gone.
    restorePreviousFocus: () => call('window.restore_previous_focus'),
    // The desktop's monitors: [{ name, x, y, width, height, workArea,
    // scaleFactor, primary }], in the desktop's pixels.
    availableMonitors: () => call('window.available_monitors'),
    // Moves and sizes the window ({ x, y, width, height }: its outer
    // rectangle, as watchWindowBounds reports it). The host keeps it on
    // screen; resolves with the rectangle it used.
    setBounds: ({ x, y, width, height }) => call('window.set_bounds', { x, y, width, height }),
  });
}

// Calls `handler` with { x, y, width, height, maximized, monitor } (the
// monitor's name) each time the window has been moved or resized and has
// come to rest, whoever moved it. Resolves with where it is now.
export function watchWindowBounds(handler) {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  const label = bridge.metadata?.currentWindow?.label ?? 'main';
  const channel = bridge.transformCallback(handler);
  return bridge.invoke('window.watch_bounds', { label, handler: channel }).catch((err) => {
    bridge.unregisterCallback(channel);
    throw err;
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

// Moves one registered hotkey to another chord, e.g. rebindShortcut(
// 'Ctrl+Shift+X', 'Ctrl+Shift+F'): the new chord is held before the old one is
// let go, and reports of the new chord reach the handler the old one was
// registered with. Resolves { shortcut, id } (the host's spelling of the
// chord, as in the reports). Rejects with the host's text, the old chord still
// registered and working; shortcutRefusal() tells why.
export function rebindShortcut(from, to) {
  return invoke('global_shortcut.rebind', { from: String(from), to: String(to) });
}

// Why the host refused a chord, from registerShortcuts' or rebindShortcut's
// error: 'taken' when another program (or another overlay) holds the keys,
// 'invalid' when the chord itself is refused (malformed, no modifier, unknown
// key, too long), 'in-use' when this overlay holds it already (its other
// hotkey), 'failed' for anything else.
export function shortcutRefusal(error) {
  const text = String(error?.message ?? error ?? '');
  if (/: it is already registered by another program/.test(text)) return 'taken';
  if (/^Invalid accelerator "/.test(text)) return 'invalid';
  if (/: it is already registered by this application$/.test(text)) return 'in-use';
  return 'failed';
}

export function unregisterAllShortcuts() {
  return invoke('global_shortcut.unregister_all', {});
}

// Asks the page's webview to give back memory the page no longer uses (a
// full garbage collection where the engine needs one asked). Resolves with
// what the host reports, { collected, ... }; rejects when it cannot.
export function releaseMemory() {
  return invoke('webview.release_memory', {});
}

// Opens a web address in the system's default handler (the browser).
export function openUrl(url) {
  return invoke('opener.open_url', { url: String(url) });
}

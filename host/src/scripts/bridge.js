// Bridge core: the page's side of the page bridge. Placed by the host at
// document start into every page of the page origin, before any page script.
//
// Wire format (page -> host): one script message per request on the handler
// "orvane", an object { cmd, args, token }. The host answers the message's
// promise exactly once: resolved with a JSON value, or rejected with an error
// text. `token` is a per-run secret that the host writes into this script
// when it starts; only this closure holds it, so page scripts (and frames,
// which the host never lets load foreign pages) cannot forge requests.
//
// Host -> page: the host calls __ORVANE_INTERNALS__.deliver(id, message) for
// messages on a callback channel that the page opened with transformCallback.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ORVANE_INTERNALS__')) return;

  const TOKEN = '__ORVANE_BRIDGE_TOKEN__';
  const handler = window.webkit?.messageHandlers?.orvane;
  // Bound once, now, so that later changes by page scripts to the handler
  // object or to Function.prototype cannot see or redirect requests.
  const post = handler ? handler.postMessage.bind(handler) : null;
  const Promise_ = Promise;
  const callbacks = new Map();
  // Callback ids are random and never reused within a page: a message that
  // the host sent to the page before it was left and that runs in the next
  // one names an id that this page never gave out.
  const usedCallbackIds = new Set();
  const getRandomValues = crypto.getRandomValues.bind(crypto);
  const randomId = () => {
    const word = new Uint32Array(1);
    for (;;) {
      getRandomValues(word);
      const id = word[0];
      if (id !== 0 && !usedCallbackIds.has(id)) {
        usedCallbackIds.add(id);
        return id;
      }
    }
  };

  const errorText = (err) => {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  };

  function invoke(cmd, args = {}) {
    if (!post) return Promise_.reject('The host bridge is not available in this page');
    let sent;
    try {
      sent = post({ cmd: String(cmd), args: args ?? {}, token: TOKEN });
    } catch (err) {
      // Arguments that cannot be copied to the host (functions, DOM nodes).
      return Promise_.reject(errorText(err));
    }
    return Promise_.resolve(sent).then(
      (value) => (value === undefined ? null : value),
      (err) => Promise_.reject(errorText(err)),
    );
  }

  function transformCallback(callback, once = false) {
    const id = randomId();
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(id, message) {
    const entry = callbacks.get(id);
    if (!entry) return false;
    if (entry.once) callbacks.delete(id);
    try {
      entry.callback(message);
    } catch (err) {
      queueMicrotask(() => {
        throw err;
      });
    }
    return true;
  }

  const internals = Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    deliver,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: 'main' }),
      currentWebview: Object.freeze({ label: 'main', windowLabel: 'main' }),
    }),
  });
  Object.defineProperty(window, '__ORVANE_INTERNALS__', {
    value: internals,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();

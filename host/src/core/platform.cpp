/*
 * Builds JavaScript source as text: one call that delivers a channel message, and one script that
 * wraps the console methods and listens for uncaught errors. Both functions only assemble and
 * return the string; running it is left to the caller.
 */
#include "core/platform.hpp"

#include <string>

namespace orvane::platform {

std::string channel_delivery_script(std::uint32_t channel_id, const Json& message) {
    // ASCII-only JSON is a valid script literal whatever the text holds.
    std::string script = "window.__ORVANE_INTERNALS__ && window.__ORVANE_INTERNALS__.deliver(";
    script += std::to_string(channel_id);
    script += ", ";
    // Invalid UTF-8 in a string becomes U+FFFD instead of making dump throw.
    script += message.dump(-1, ' ', true, Json::error_handler_t::replace);
    script += ");";
    return script;
}

std::string console_forwarder_script(std::string_view sender) {
    std::string script = "(() => {\n  'use strict';\n  const send = ";
    // Pasted in unquoted, as code; when it evaluates to a falsy value, the script returns before
    // it touches the console.
    script += sender;
    script += R"JS(;
  if (!send) return;
  const text = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.name + ': ' + value.message;
    try { return JSON.stringify(value); } catch { return String(value); }
  };
  const forward = (level, args) => { try { send(level + ' ' + args.map(text).join(' ')); } catch {} };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => { forward(level, args); original(...args); };
  }
  window.addEventListener('error', (event) => forward('uncaught', [event.error ?? event.message]));
  window.addEventListener('unhandledrejection', (event) => forward('unhandledrejection', [event.reason]));
})();
)JS";
    return script;
}

}  // namespace orvane::platform

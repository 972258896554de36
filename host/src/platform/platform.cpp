/*
 * Runs a function on a thread with a chosen stack size while the caller waits, and builds the
 * JavaScript text that hands channel messages to the page and copies its console output to a
 * sender. The script builders only return strings; running them is up to the caller.
 */
#include "platform/platform.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace orvane::platform {
namespace {

// Takes ownership of the heap-allocated function, so it is destroyed on this thread after it has
// run.
void* thread_main(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

Result<void> Platform::run_on_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return make_error("thread", "cannot prepare a thread");
    const int sized = pthread_attr_setstacksize(&attr, stack_bytes);
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread{};
    // A rejected stack size (EINVAL when below the system minimum) skips creation, and its code is
    // reported below as the failure.
    const int created = sized == 0 ? pthread_create(&thread, &attr, thread_main, task.get()) : sized;
    pthread_attr_destroy(&attr);
    if (created != 0) return make_error("thread", std::system_category().message(created));
    task.release();  // NOLINT(bugprone-unused-return-value): the thread owns it now
    // Thread names are limited to 15 characters on Linux.
    pthread_setname_np(thread, name.substr(0, 15).c_str());
    // Blocks until fn returns, so fn may refer to the caller's locals.
    pthread_join(thread, nullptr);
    return {};
}

std::string channel_delivery_script(std::uint32_t channel_id, const Json& message) {
    // ASCII-only JSON is a valid script literal whatever the text holds.
    std::string script = "window.__ORVANE_INTERNALS__ && window.__ORVANE_INTERNALS__.deliver(";
    script += std::to_string(channel_id);
    script += ", ";
    // Invalid UTF-8 becomes U+FFFD instead of throwing. Channel 7 with {"a":1} ends the script in
    // deliver(7, {"a":1});
    script += message.dump(-1, ' ', true, Json::error_handler_t::replace);
    script += ");";
    return script;
}

std::string console_forwarder_script(std::string_view sender) {
    std::string script = "(() => {\n  'use strict';\n  const send = ";
    // Spliced in as a JavaScript expression, unescaped; if it evaluates to a falsy value, the
    // console stays untouched.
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

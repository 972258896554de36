/*
 * Runs a callable on a new pthread with a chosen stack size and blocks until it ends, passing it
 * as a heap pointer that thread_main deletes.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace orvane::platform {
namespace {

void* thread_main(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return make_error("thread", "cannot prepare a thread");
    const int sized = pthread_attr_setstacksize(&attr, stack_bytes);
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread{};
    // A refused stack size skips creation and reports its code like a failed pthread_create; task
    // still owns the callable then, so the early return frees it.
    const int created = sized == 0 ? pthread_create(&thread, &attr, thread_main, task.get()) : sized;
    pthread_attr_destroy(&attr);
    if (created != 0) return make_error("thread", std::system_category().message(created));
    // The thread may already have deleted the callable; release only forgets the pointer.
    task.release();  // NOLINT(bugprone-unused-return-value): the thread owns it now
    // Thread names are limited to 15 characters on Linux.
    pthread_setname_np(thread, name.substr(0, 15).c_str());
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace orvane::platform

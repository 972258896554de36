#pragma once

// A thread with a stack of a given size, for the backends' run_on_thread.
// Both backends build against a pthreads library (glibc's on Linux,
// mingw-w64's winpthreads on Windows), so they share this one.

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace orvane::platform {

// Runs fn on a new thread with a stack of stack_bytes and waits for it to
// end. The name shows in debuggers and process lists where the system keeps
// thread names.
Result<void> run_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> fn);

}  // namespace orvane::platform

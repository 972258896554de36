#pragma once

// The host's start-up sequence: services, command handler, application
// context, application, event loop, overlay window.

#include <cstddef>
#include <string>

#include "platform/platform.hpp"

namespace orvane {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_fatal = 101;
inline constexpr std::size_t k_context_stack_bytes = std::size_t{8} * 1024 * 1024;

struct RunOptions {
    // Test builds forward the page console to stderr and allow developer tools.
    bool test_build = false;
    // Test builds only: extra start-up scripts placed after the host's own.
    std::vector<std::string> extra_scripts;
};

// Runs the host until the overlay window is gone. Returns the process's exit
// status: 0 after a normal end, 101 after a fatal start-up failure (whose
// message has been written to stderr).
int run(platform::Platform& platform, const RunOptions& options = {});

}  // namespace orvane

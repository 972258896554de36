#pragma once

// The host's start-up sequence: services, command handler, application
// context, application, event loop, overlay window.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.hpp"

namespace orvane {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_fatal = 101;
inline constexpr std::size_t k_context_stack_bytes = std::size_t{8} * 1024 * 1024;

// A page whose web process crashes is loaded again, each time after twice the
// wait of the time before; after this many reloads in a row the host gives up
// with status 101. A page that has stayed up for k_page_stable_after starts
// the count afresh.
inline constexpr int k_max_crash_reloads = 5;
inline constexpr std::chrono::milliseconds k_first_reload_delay{250};
inline constexpr std::chrono::seconds k_page_stable_after{60};

// The wait before each reload of a crashed page, and when to stop.
class CrashReloads {
public:
    // The wait before loading the page again after a crash at `now`, or
    // nothing once the limit is reached.
    std::optional<std::chrono::milliseconds> after_crash(std::chrono::steady_clock::time_point now);
    [[nodiscard]] int reloads() const { return m_reloads; }

private:
    int m_reloads = 0;
    std::chrono::steady_clock::time_point m_last_crash;
};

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

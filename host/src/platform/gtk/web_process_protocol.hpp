#pragma once

// What the host and its web process extension (web_process/extension.cpp)
// say to each other: WebKit user messages between the webview and its page.

namespace orvane::platform::gtk::web_process {

// The host asks for a full garbage collection of the page. The answer, under
// the same name, carries (bsddd): whether it ran, why not, the script heap's
// bytes before and after, and the milliseconds it took.
inline constexpr const char* k_release_memory = "orvane.release-memory";
inline constexpr const char* k_release_memory_answer = "(bsddd)";

}  // namespace orvane::platform::gtk::web_process

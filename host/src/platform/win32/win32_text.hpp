#pragma once

// The Windows backend's pure parts: text conversions, the last check before
// an address reaches the shell, key names, and the envelope in which the
// page's bridge requests travel over WebView2's message channel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge.hpp"

namespace orvane::platform::win32 {

// UTF-8 to UTF-16 and back; nullopt for text that is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// True when ShellExecuteW can only read `url` as an address for a protocol
// handler: it starts with a scheme of two or more letters (so never a drive
// letter), and holds no control character, space, quote or backslash. A
// program name or a file path never passes.
bool shell_safe_url(std::string_view url);

// What the player reads when ShellExecuteW refused `url` with `code` (its
// return value, 32 or less), worded as on the other platforms.
std::string shell_error_text(const std::string& url, std::intptr_t code);

// An HRESULT as Windows writes it: "0x80070005".
std::string hresult_text(long result);

// The virtual-key code for an accelerator's key (an X keysym name, as the
// core's accelerator parser writes it: "x", "F5", "space", "Return").
std::optional<unsigned> virtual_key(std::string_view keysym);

// One bridge request as the transport script posts it: a text message, the
// request's number, one space, then the request's JSON text ({ cmd, args,
// token }) untouched, which the core reads (and bounds) as on every platform.
struct Envelope {
    std::uint32_t id = 0;
    std::string request;
};
std::optional<Envelope> read_envelope(std::string_view text);
// The JSON text of the answer to request `id`.
std::string answer_json(std::uint32_t id, const Result<Json>& result);

// True when `url` is `origin` itself or an address below it.
bool in_origin(std::string_view url, std::string_view origin);

}  // namespace orvane::platform::win32

#pragma once

// The host's services as bridge operations: the window and its webview, the
// global-shortcut service, the URL opener and the application's identity, plus the host's
// own command `greet`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accelerator.hpp"
#include "core/bridge.hpp"
#include "core/context.hpp"
#include "core/platform.hpp"

namespace orvane {

inline constexpr std::string_view k_taken_by_another_program =
    "it is already registered by another program (or another instance of this one)";
inline constexpr std::string_view k_registered_here = "it is already registered by this application";

std::string greeting(const std::string& name);
void install_greet(Bridge& bridge);

// The window operations act on the window the request names; `window`
// returns the overlay window, or nullptr before it exists / after it closed.
void install_window_service(Bridge& bridge, std::function<platform::Window*()> window);

// `webview.release_memory`: the page asks its window's webview to give back
// memory at a quiet moment; the answer is what the webview reports.
void install_webview_service(Bridge& bridge, std::function<platform::Window*()> window);

// Opens an address and calls back with the outcome, possibly later.
using UrlOpener = std::function<void(const std::string& url, std::function<void(Result<void>)> done)>;

void install_opener(Bridge& bridge, const Permissions& permissions, UrlOpener open);

void install_app_service(Bridge& bridge, const AppContext& context);

// Hotkeys registered by pages. Each registration has its own number and the
// channel of the page that registered it; reports go only there.
//
// `global_shortcut.rebind { from, to }` moves one registration to other keys:
// the new keys are grabbed first and the old ones released only then, so a
// refusal leaves the old keys registered and working. The registration keeps
// its channel; the answer is { shortcut, id } of the keys now held. A refusal
// because another program (or another instance of this one) holds the keys
// ends with k_taken_by_another_program, on register and rebind alike, so a
// page can tell that case from a malformed chord ("Invalid accelerator ...")
// or keys this application holds already (k_registered_here).
class ShortcutService {
public:
    ShortcutService(Bridge& bridge, platform::HotkeyBackend& backend);
    ShortcutService(const ShortcutService&) = delete;
    ShortcutService& operator=(const ShortcutService&) = delete;
    ~ShortcutService();

    void install();
    void unregister_all();

private:
    struct Registration {
        std::uint32_t id = 0;
        Accelerator accelerator;
        Channel channel;
    };

    void on_key(std::uint32_t id, platform::KeyState state);
    Result<void> grab(std::uint32_t id, const Accelerator& accelerator);
    void do_register(const Json& args, Reply reply);
    void do_rebind(const Json& args, Reply reply);
    void do_unregister(const Json& args, Reply reply);
    void do_is_registered(const Json& args, Reply reply);
    std::vector<Registration>::iterator find(const Accelerator& accelerator);

    Bridge& m_bridge;
    platform::HotkeyBackend& m_backend;
    std::vector<Registration> m_registrations;
    std::uint32_t m_next_id = 1;
};

}  // namespace orvane

#pragma once

// The host's services as bridge operations: the window, the global-shortcut
// service, the URL opener and the application's identity, plus the host's
// own command `greet`.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/accelerator.hpp"
#include "core/bridge.hpp"
#include "core/context.hpp"
#include "core/platform.hpp"

namespace orvane {

std::string greeting(const std::string& name);
void install_greet(Bridge& bridge);

// The window operations act on the window the request names; `window`
// returns the overlay window, or nullptr before it exists / after it closed.
void install_window_service(Bridge& bridge, std::function<platform::Window*()> window);

// Opens an address and calls back with the outcome, possibly later.
using UrlOpener = std::function<void(const std::string& url, std::function<void(Result<void>)> done)>;

void install_opener(Bridge& bridge, const Permissions& permissions, UrlOpener open);

void install_app_service(Bridge& bridge, const AppContext& context);

// Hotkeys registered by pages. Each registration has its own number and the
// channel of the page that registered it; reports go only there.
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
    void do_register(const Json& args, Reply reply);
    void do_unregister(const Json& args, Reply reply);
    void do_is_registered(const Json& args, Reply reply);
    std::vector<Registration>::iterator find(const Accelerator& accelerator);

    Bridge& m_bridge;
    platform::HotkeyBackend& m_backend;
    std::vector<Registration> m_registrations;
    std::uint32_t m_next_id = 1;
};

}  // namespace orvane

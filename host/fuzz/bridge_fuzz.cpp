// libFuzzer target: the bridge's request reading and dispatch, with every
// service installed against a fake window and hotkey backend, plus the page
// scheme's path handling and the accelerator reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../tests/bridge_util.hpp"
#include "../tests/fake_platform.hpp"
#include "core/context.hpp"
#include "core/scheme.hpp"
#include "core/services.hpp"

namespace {

struct Harness {
    Harness() : bridge(permissions, orvane::testing::k_token), window(log), shortcuts(bridge, hotkeys) {
        orvane::install_greet(bridge);
        orvane::install_window_service(bridge, [this] { return &window; });
        orvane::install_webview_service(bridge, [this] { return &window; });
        orvane::install_opener(bridge, permissions, [](const std::string&, const std::function<void(orvane::Result<void>)>& done) { done({}); });
        shortcuts.install();
        bridge.set_channel_sink([](std::uint32_t, const orvane::Json&) {});
    }
    orvane::Permissions permissions;
    orvane::Bridge bridge;
    std::vector<std::string> log;
    orvane::testing::FakeWindow window;
    orvane::testing::FakeHotkeys hotkeys;
    orvane::ShortcutService shortcuts;
    orvane::PageStore pages{orvane::embedded_pages()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Raw messages, and the same bytes as a well-formed request's command and
    // arguments, so the fuzzer reaches the services past the token check.
    int answers = 0;
    const auto count = [&answers](orvane::Result<orvane::Json>) { ++answers; };
    harness.bridge.handle(input, orvane::testing::k_overlay, orvane::Reply(count));
    const auto split = input.find('\n');
    const std::string cmd(input.substr(0, split == std::string_view::npos ? 0 : split));
    const auto args = orvane::Json::parse(split == std::string_view::npos ? input : input.substr(split + 1), nullptr,
                                          false);
    if (!args.is_discarded()) {
        const std::string message =
            orvane::Json{{"cmd", cmd.empty() ? "global_shortcut.register" : cmd}, {"args", args},
                         {"token", orvane::testing::k_token}}
                .dump(-1, ' ', false, orvane::Json::error_handler_t::replace);
        harness.bridge.handle(message, orvane::testing::k_overlay, orvane::Reply(count));
        harness.shortcuts.unregister_all();
        if (answers != 2) __builtin_trap();  // every request is answered exactly once
    } else if (answers != 1) {
        __builtin_trap();
    }

    (void)orvane::serve(harness.pages, input);
    (void)orvane::parse_accelerator(input);
    (void)harness.permissions.url_in_scope(input);
    return 0;
}

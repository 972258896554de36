#include <gtest/gtest.h>

#include "bridge_util.hpp"
#include "core/services.hpp"
#include "fake_platform.hpp"

namespace orvane {
namespace {

using testing::k_token;
using testing::send;

struct ServicesTest : ::testing::Test {
    ServicesTest() : bridge(permissions, k_token), window(log), shortcuts(bridge, hotkeys) {
        install_window_service(bridge, [this] { return &window; });
        install_opener(bridge, permissions, [this](const std::string& url, std::function<void(Result<void>)> done) {
            if (url.find("fail") != std::string::npos) {
                done(make_error("platform", "Operation not supported"));
                return;
            }
            opened.push_back(url);
            done({});
        });
        shortcuts.install();
        bridge.set_channel_sink([this](std::uint32_t id, const Json& message) { channel.emplace_back(id, message); });
    }

    Permissions permissions;
    Bridge bridge;
    std::vector<std::string> log;
    testing::FakeWindow window;
    testing::FakeHotkeys hotkeys;
    ShortcutService shortcuts;
    std::vector<std::string> opened;
    std::vector<std::pair<std::uint32_t, Json>> channel;
};

TEST_F(ServicesTest, WindowOperationsReachTheWindow) {
    const Json main{{"label", "main"}};
    EXPECT_TRUE(send(bridge, "window.is_visible", main).value.get<bool>());
    EXPECT_TRUE(send(bridge, "window.hide", main).ok);
    EXPECT_FALSE(send(bridge, "window.is_visible", main).value.get<bool>());
    EXPECT_TRUE(send(bridge, "window.show", main).ok);
    EXPECT_TRUE(send(bridge, "window.set_focus", main).ok);
    EXPECT_TRUE(send(bridge, "window.set_resizable", {{"label", "main"}, {"value", false}}).ok);
    EXPECT_TRUE(send(bridge, "window.toggle_maximize", main).ok);
    EXPECT_FALSE(window.maximized) << "no maximise while not resizable";
    EXPECT_TRUE(send(bridge, "window.start_dragging", Json::object()).ok) << "the caller's window by default";
    EXPECT_EQ(send(bridge, "window.inner_size", main).value, (Json{{"width", 400}, {"height", 500}}));
    EXPECT_TRUE(send(bridge, "window.close", main).ok);
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "show", "set_focus", "resizable:0", "toggle_maximize",
                                             "start_dragging", "close"}));

    const auto missing = send(bridge, "window.set_resizable", main);
    EXPECT_NE(missing.error.find("invalid args `value` for command `window.set_resizable`"), std::string::npos);
    const auto other = send(bridge, "window.hide", {{"label", "settings"}});
    EXPECT_EQ(other.error, "window not found: settings");
}

TEST_F(ServicesTest, OpenerChecksTheScopeFirst) {
    EXPECT_TRUE(send(bridge, "opener.open_url", {{"url", "https://orvane.example/auth?x=1"}}).ok);
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "/etc/passwd"}}).error, "Not allowed to open url /etc/passwd");
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "https://x.example/a", }, {"with", "/bin/sh"}}).error,
              "Not allowed to open url https://x.example/a with a named program");
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "https://fail.example/"}}).error, "Operation not supported");
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "https://orvane.example:99999/"}}).error,
              "Not allowed to open url https://orvane.example:99999/");
    EXPECT_EQ(opened, (std::vector<std::string>{"https://orvane.example/auth?x=1"}));
}

TEST_F(ServicesTest, HotkeyReportsGoToTheRegisteringPageOnly) {
    const Json args{{"shortcuts", {"CommandOrControl+Shift+X"}}, {"handler", 7}};
    ASSERT_TRUE(send(bridge, "global_shortcut.register", args).ok);
    ASSERT_EQ(hotkeys.grabbed.size(), 1U);
    const std::uint32_t id = hotkeys.grabbed.begin()->first;

    hotkeys.press(id, platform::KeyState::pressed);
    hotkeys.press(id, platform::KeyState::released);
    ASSERT_EQ(channel.size(), 2U);
    EXPECT_EQ(channel[0].first, 7U);
    EXPECT_EQ(channel[0].second, (Json{{"shortcut", "Control+Shift+X"}, {"id", id}, {"state", "Pressed"}}));
    EXPECT_EQ(channel[1].second["state"], "Released");

    // Registering the same keys again is refused while they are held.
    const auto again = send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+X"}}, {"handler", 8}});
    EXPECT_NE(again.error.find("already registered"), std::string::npos);
    EXPECT_TRUE(send(bridge, "global_shortcut.is_registered", {{"shortcut", "ctrl+shift+x"}}).value.get<bool>());

    // The page was left: its channel is gone, the hotkey stays until released.
    bridge.page_changed();
    hotkeys.press(id, platform::KeyState::pressed);
    EXPECT_EQ(channel.size(), 2U);
    EXPECT_TRUE(send(bridge, "global_shortcut.unregister_all").ok);
    EXPECT_TRUE(hotkeys.grabbed.empty());
    EXPECT_TRUE(send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+X"}}, {"handler", 1}}).ok);
}

TEST_F(ServicesTest, HotkeyRegistrationIsAllOrNothing) {
    hotkeys.taken["Control+Shift+Y"] = true;
    const auto refused = send(bridge, "global_shortcut.register",
                              {{"shortcuts", {"Ctrl+Shift+X", "Ctrl+Shift+Y"}}, {"handler", 3}});
    EXPECT_EQ(refused.error, "Failed to register shortcut Control+Shift+Y: the keys are held by another program");
    EXPECT_TRUE(hotkeys.grabbed.empty());

    struct Case {
        const char* label;
        const char* command;
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {"malformed accelerator", "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+"}}, {"handler", 1}},
         "Invalid accelerator"},
        {"not a list", "global_shortcut.register", {{"shortcuts", "Ctrl+X"}, {"handler", 1}},
         "expected a list of accelerator texts"},
        {"empty list", "global_shortcut.register", {{"shortcuts", Json::array()}, {"handler", 1}},
         "expected 1 to 16 accelerators"},
        {"no channel", "global_shortcut.register", {{"shortcuts", {"Ctrl+X"}}}, "invalid args `handler`"},
        {"bad channel", "global_shortcut.register", {{"shortcuts", {"Ctrl+X"}}, {"handler", -4}},
         "invalid args `handler`"},
        {"register all is refused", "global_shortcut.register_all", {{"shortcuts", {"Ctrl+X"}}},
         "Command global_shortcut.register_all not allowed by ACL"},
    };
    for (const auto& c : cases) {
        const auto answer = send(bridge, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.label;
        EXPECT_NE(answer.error.find(c.error), std::string::npos) << c.label << ": " << answer.error;
    }
    EXPECT_TRUE(hotkeys.grabbed.empty());
}

}  // namespace
}  // namespace orvane

/*
 * Sends JSON commands through a real Bridge to the window, webview, opener and global-shortcut
 * services, and checks both the answers and the effects on fake backends. The fixture ties the
 * services to one FakeWindow and one FakeHotkeys: window actions leave entries in a shared log,
 * opened addresses go to a list, and messages pushed to the page are collected by the channel
 * sink. The test framework builds the fixture anew for each test, so logs, registrations and
 * hotkey ids start afresh. The placement test stands apart and calls the geometry functions
 * directly with plain monitor data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "bridge_util.hpp"
#include "core/placement.hpp"
#include "core/services.hpp"
#include "fake_platform.hpp"

namespace orvane {
namespace {

using testing::k_token;
using testing::send;

// Members are built in the order of their declaration, which matters here: permissions come before
// the bridge that takes them, the log before the window that writes to it, and bridge and hotkeys
// before the shortcut service that is given both. The installed callbacks capture this, so they
// are valid only as long as the fixture lives.
struct ServicesTest : ::testing::Test {
    ServicesTest() : bridge(permissions, k_token), window(log), shortcuts(bridge, hotkeys) {
        install_window_service(bridge, [this] { return &window; });
        install_webview_service(bridge, [this] { return &window; });
        install_opener(bridge, permissions, [this](const std::string& url, std::function<void(Result<void>)> done) {
            // An address containing "fail" stands for a system that cannot open it. The error goes
            // through done and the address is not recorded, so opened lists only the successful
            // calls.
            if (url.find("fail") != std::string::npos) {
                done(make_error("platform", "Operation not supported"));
                return;
            }
            opened.push_back(url);
            done({});
        });
        shortcuts.install();
        // Stands where the page would listen: each message is kept with the id of the channel it
        // was sent to, in the order of sending.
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
    // The request itself is answered with ok and reaches the log; only the window's state stays as
    // it was.
    EXPECT_FALSE(window.maximized) << "no maximise while not resizable";
    EXPECT_TRUE(send(bridge, "window.start_dragging", Json::object()).ok) << "the caller's window by default";
    EXPECT_EQ(send(bridge, "window.inner_size", main).value, (Json{{"width", 400}, {"height", 500}}));
    EXPECT_TRUE(send(bridge, "window.close", main).ok);
    // Only actions are logged. The is_visible and inner_size queries above leave no entry, and
    // resizable:0 is the value false.
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "show", "set_focus", "resizable:0", "toggle_maximize",
                                             "start_dragging", "close"}));

    // A focus the system refused reaches the page as an error, never as done.
    window.refuse_focus = true;
    EXPECT_EQ(send(bridge, "window.set_focus", main).error, "another window keeps the foreground");

    // The args hold a label but no value; the error has to name both the missing argument and the
    // command.
    const auto missing = send(bridge, "window.set_resizable", main);
    EXPECT_NE(missing.error.find("invalid args `value` for command `window.set_resizable`"), std::string::npos);
    const auto other = send(bridge, "window.hide", {{"label", "settings"}});
    EXPECT_EQ(other.error, "window not found: settings");
}

TEST_F(ServicesTest, MemoryReleaseIsAnsweredOnceTheWebviewIsDone) {
    // The webview answers later, from its page's process: the request waits for it.
    window.defer_release = true;
    // The reply can run after ask has returned, so the answer sits in shared storage and the
    // reply's lambda holds its own reference to it.
    auto answer = std::make_shared<testing::Answer>();
    // The request is built by hand here so that the test can look at the state between the request
    // and its answer.
    const auto ask = [this, answer] {
        bridge.handle(Json{{"cmd", "webview.release_memory"}, {"args", Json::object()}, {"token", k_token}}.dump(),
                      testing::k_overlay, Reply([answer](Result<Json> result) {
                          ++answer->count;
                          answer->ok = result.ok();
                          answer->value = result.ok() ? result.value() : Json();
                          answer->error = result.ok() ? "" : result.error().message;
                      }));
    };
    ask();
    // The webview has been asked at this point although no answer has gone out yet.
    EXPECT_EQ(log, (std::vector<std::string>{"release_memory"}));
    EXPECT_EQ(answer->count, 0) << "answered before the webview was done";
    window.finish_release(Json{{"collected", true}, {"ms", 12.5}});
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->value, (Json{{"collected", true}, {"ms", 12.5}}));

    // A webview that cannot tells the page why.
    *answer = {};
    ask();
    window.finish_release(make_error("platform", "the web process extension is not loaded"));
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->error, "the web process extension is not loaded");

    // Empty args were accepted above, but a label that is given has to name an existing window.
    EXPECT_EQ(send(bridge, "webview.release_memory", {{"label", "settings"}}).error, "window not found: settings");
}

TEST_F(ServicesTest, OpenerChecksTheScopeFirst) {
    EXPECT_TRUE(send(bridge, "opener.open_url", {{"url", "https://orvane.example/auth?x=1"}}).ok);
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "/etc/passwd"}}).error, "Not allowed to open url /etc/passwd");
    // The text after the address tells the reason: naming a program to open it with is what gets
    // refused.
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "https://x.example/a", }, {"with", "/bin/sh"}}).error,
              "Not allowed to open url https://x.example/a with a named program");
    // This address passes the scope check. The error comes from the fixture's callback and reaches
    // the page unchanged.
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "https://fail.example/"}}).error, "Operation not supported");
    // 99999 is above 65535, the highest port number. The address is refused as a whole and not
    // opened with the port left out.
    EXPECT_EQ(send(bridge, "opener.open_url", {{"url", "https://orvane.example:99999/"}}).error,
              "Not allowed to open url https://orvane.example:99999/");
    // Of the five requests only the first is recorded: three were stopped before the callback, and
    // the one with "fail" inside it.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://orvane.example/auth?x=1"}));
}

TEST_F(ServicesTest, HotkeyReportsGoToTheRegisteringPageOnly) {
    const Json args{{"shortcuts", {"CommandOrControl+Shift+X"}}, {"handler", 7}};
    ASSERT_TRUE(send(bridge, "global_shortcut.register", args).ok);
    ASSERT_EQ(hotkeys.grabbed.size(), 1U);
    // The service hands out the id, so the test takes it from the fake's table of grabbed keys
    // instead of assuming a value.
    const std::uint32_t id = hotkeys.grabbed.begin()->first;

    hotkeys.press(id, platform::KeyState::pressed);
    hotkeys.press(id, platform::KeyState::released);
    ASSERT_EQ(channel.size(), 2U);
    EXPECT_EQ(channel[0].first, 7U);
    // Chords are rewritten to one spelling: CommandOrControl is reported as Control here, and so
    // is Ctrl in the tests below. The page therefore has to compare against the reported name and
    // not against the text it sent.
    EXPECT_EQ(channel[0].second, (Json{{"shortcut", "Control+Shift+X"}, {"id", id}, {"state", "Pressed"}}));
    EXPECT_EQ(channel[1].second["state"], "Released");

    // Registering the same keys again is refused while they are held.
    const auto again = send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+X"}}, {"handler", 8}});
    EXPECT_NE(again.error.find("already registered"), std::string::npos);
    // The lookup goes by the evened-out spelling too, so lower case finds the chord that was
    // registered as CommandOrControl+Shift+X.
    EXPECT_TRUE(send(bridge, "global_shortcut.is_registered", {{"shortcut", "ctrl+shift+x"}}).value.get<bool>());

    // The page was left: its channel is gone, the hotkey stays until released.
    bridge.page_changed();
    hotkeys.press(id, platform::KeyState::pressed);
    // Still the two messages from before: the key press reaches the service but has no channel to
    // go to.
    EXPECT_EQ(channel.size(), 2U);
    EXPECT_TRUE(send(bridge, "global_shortcut.unregister_all").ok);
    EXPECT_TRUE(hotkeys.grabbed.empty());
    // Success here shows that unregister_all also cleared the service's own record; a leftover
    // entry would be refused as already registered.
    EXPECT_TRUE(send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+X"}}, {"handler", 1}}).ok);
}

TEST_F(ServicesTest, HotkeyRegistrationIsAllOrNothing) {
    // Makes the fake refuse this one chord, which is the second in the list below.
    hotkeys.taken["Control+Shift+Y"] = true;
    const auto refused = send(bridge, "global_shortcut.register",
                              {{"shortcuts", {"Ctrl+Shift+X", "Ctrl+Shift+Y"}}, {"handler", 3}});
    EXPECT_EQ(refused.error, "Failed to register shortcut Control+Shift+Y: the keys are held by another program");
    // Ctrl+Shift+X stands first in the list and was free, yet it must not stay grabbed once the
    // second chord has failed. Otherwise the page would hold a hotkey from a request that it was
    // told had failed.
    EXPECT_TRUE(hotkeys.grabbed.empty());

    struct Case {
        const char* label;
        const char* command;
        Json args;
        const char* error;
    };
    // A request needs a list of 1 to 16 chords and a handler that is a channel id. Ids are
    // unsigned 32-bit numbers, so -4 is refused and not wrapped round into some other channel. The
    // last case is turned down by the permission check, as its message tells.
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
        // Looks for the text anywhere in the message, because the expected entries give only the
        // telling part of it.
        EXPECT_NE(answer.error.find(c.error), std::string::npos) << c.label << ": " << answer.error;
    }
    EXPECT_TRUE(hotkeys.grabbed.empty());
}

// Two monitors side by side, the second one taller and to the right, with
// panels that take part of each.
std::vector<platform::Monitor> two_monitors() {
    // After the name come the full area and the work area, each as x, y, width and height; the
    // flag at the end marks the primary monitor. DP-1 loses 40 pixels at the bottom, 1080 to 1040.
    // HDMI-1 loses 30 at the top, so its work area runs from y 30 to 1024.
    return {platform::Monitor{"DP-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
            platform::Monitor{"HDMI-1", {1920, 0, 1280, 1024}, {1920, 30, 1280, 994}, 1.0, false}};
}

TEST(Placement, PutsTheWindowWhollyOnTheScreen) {
    const auto monitors = two_monitors();
    struct Case {
        const char* label;
        platform::Rect wanted;
        platform::Rect placed;
    };
    // A window covered by work areas keeps its place, even across the border between two monitors.
    // Otherwise it moves into the work area of one monitor, the one holding most of it. At x 1800
    // with width 400, 120 pixels lie left of the border at 1920 and 280 right of it, so the second
    // monitor takes the window and puts it at its corner, 1920 and 30.
    const Case cases[] = {
        {"inside the first monitor: as it is", {100, 200, 400, 500}, {100, 200, 400, 500}},
        {"inside the second monitor: as it is", {2000, 100, 400, 500}, {2000, 100, 400, 500}},
        {"across the border, in both work areas: as it is", {1800, 100, 400, 500}, {1800, 100, 400, 500}},
        {"across the border into the second one's panel: onto the monitor holding most of it", {1800, 10, 400, 500},
         {1920, 30, 400, 500}},
        {"mostly on the second, over its panel", {1900, 0, 400, 500}, {1920, 30, 400, 500}},
        {"under the first one's panel", {100, 900, 400, 500}, {100, 540, 400, 500}},
        {"on a monitor that is gone (far right): the nearest edge", {5000, 300, 400, 500}, {2800, 300, 400, 500}},
        {"above every monitor", {300, -2000, 400, 500}, {300, 0, 400, 500}},
        {"larger than the work area: shrunk to it", {-50, -50, 4000, 3000}, {0, 0, 1920, 1040}},
    };
    for (const auto& c : cases) {
        // The furthest allowed position is the far edge of the work area less the window's size:
        // 1040 - 500 = 540 for the window under the panel, and 1920 + 1280 - 400 = 2800 for the
        // one far to the right. A window larger than the area takes the area's own size and
        // corner.
        const auto placed = place_on_screen(c.wanted, monitors);
        // Put into arrays so that one check compares the four numbers and prints both sets on a
        // mismatch.
        EXPECT_EQ((std::array{placed.x, placed.y, placed.width, placed.height}),
                  (std::array{c.placed.x, c.placed.y, c.placed.width, c.placed.height}))
            << c.label;
    }
    EXPECT_EQ(place_on_screen({5000, 5000, 10, 10}, {}).x, 5000) << "no monitors known: unchanged";
    // The answer is an index into the list, counted from zero. The window spans x 2400 to 2800,
    // inside the second monitor's 1920 to 3200.
    EXPECT_EQ(monitor_of({2400, 500, 400, 500}, monitors), std::optional<std::size_t>{1});
}

TEST_F(ServicesTest, TheWindowsPlaceIsSetOnScreenReadAndReported) {
    window.monitor_list = two_monitors();
    // Put back where the page remembered it, but never off screen.
    EXPECT_EQ(send(bridge, "window.set_bounds", {{"label", "main"}, {"x", 2100}, {"y", 60}, {"width", 420}, {"height", 520}})
                  .value,
              (Json{{"x", 2100}, {"y", 60}, {"width", 420}, {"height", 520}}));
    // The answer tells where the window was really put, not what was asked for: the right edge at
    // 3200 less the width 420 gives 2780. The y of 60 is already below the panel and stays.
    EXPECT_EQ(send(bridge, "window.set_bounds", {{"label", "main"}, {"x", 9000}, {"y", 60}, {"width", 420}, {"height", 520}})
                  .value,
              (Json{{"x", 2780}, {"y", 60}, {"width", 420}, {"height", 520}}));
    EXPECT_EQ(window.bounds.x, 2780);
    const auto current = send(bridge, "window.current_monitor", {{"label", "main"}}).value;
    EXPECT_EQ(current["name"], "HDMI-1");
    EXPECT_EQ(current["workArea"], (Json{{"x", 1920}, {"y", 30}, {"width", 1280}, {"height", 994}}));
    EXPECT_EQ(send(bridge, "window.available_monitors", {{"label", "main"}}).value.size(), 2U);
    EXPECT_EQ(send(bridge, "window.primary_monitor", {{"label", "main"}}).value["name"], "DP-1");

    // Watching: the answer is where the window is now, and each move or
    // resize that came to rest is told on the channel.
    const auto watched = send(bridge, "window.watch_bounds", {{"label", "main"}, {"handler", 7}});
    EXPECT_EQ(watched.value, (Json{{"x", 2780}, {"y", 60}, {"width", 420}, {"height", 520}, {"maximized", false},
                                   {"monitor", "HDMI-1"}}));
    // Watching has hung a listener on the window. It takes no arguments, so the service has to
    // read the bounds itself when it is called; the test therefore sets new bounds first and then
    // calls it by hand.
    ASSERT_TRUE(window.bounds_listener);
    window.bounds = {50, 60, 300, 400};
    window.bounds_listener();
    ASSERT_EQ(channel.size(), 1U);
    EXPECT_EQ(channel[0].first, 7U);
    // The monitor is worked out again for each report: x 50 to 350 lies on DP-1, while the answer
    // to the watch request still named HDMI-1.
    EXPECT_EQ(channel[0].second, (Json{{"x", 50}, {"y", 60}, {"width", 300}, {"height", 400}, {"maximized", false},
                                       {"monitor", "DP-1"}}));
    // A page loaded anew hears nothing of the one before it.
    bridge.page_changed();
    // The listener can still be called after the page has gone; it then sends no message.
    window.bounds_listener();
    EXPECT_EQ(channel.size(), 1U);

    struct Case {
        const char* label;
        const char* cmd;
        Json args;
        const char* error;
    };
    // Coordinates and sizes have to be whole numbers within limits: 0.5 is refused and not
    // rounded, a size starts at 1, and 1 << 30 (1073741824) is beyond the range for x. The error
    // names the first argument that is wrong or absent.
    const Case cases[] = {
        {"no size", "window.set_bounds", {{"label", "main"}, {"x", 0}, {"y", 0}}, "invalid args `width`"},
        {"a fraction", "window.set_bounds", {{"label", "main"}, {"x", 0.5}, {"y", 0}, {"width", 9}, {"height", 9}},
         "invalid args `x` for command `window.set_bounds`: expected a whole number"},
        {"an empty size", "window.set_bounds", {{"label", "main"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 9}},
         "invalid args `width` for command `window.set_bounds`: expected a whole number from 1"},
        {"far beyond any desktop", "window.set_bounds",
         {{"label", "main"}, {"x", 1 << 30}, {"y", 0}, {"width", 9}, {"height", 9}}, "invalid args `x`"},
        {"another window", "window.set_bounds",
         {{"label", "settings"}, {"x", 0}, {"y", 0}, {"width", 9}, {"height", 9}}, "window not found: settings"},
        {"no channel", "window.watch_bounds", {{"label", "main"}}, "invalid args `handler`"},
    };
    for (const auto& c : cases) {
        const auto answer = send(bridge, c.cmd, c.args);
        EXPECT_FALSE(answer.ok) << c.label;
        EXPECT_NE(answer.error.find(c.error), std::string::npos) << c.label << ": " << answer.error;
    }
    // The two entries stem from the two accepted calls at the start of the test.
    EXPECT_EQ(std::count(log.begin(), log.end(), "set_bounds"), 2) << "refused requests move nothing";
}

TEST_F(ServicesTest, GlanceModeAndTheFocusHandBack) {
    const Json main{{"label", "main"}};
    EXPECT_FALSE(send(bridge, "window.is_click_through", main).value.get<bool>());
    EXPECT_TRUE(send(bridge, "window.set_click_through", {{"label", "main"}, {"value", true}}).ok);
    EXPECT_TRUE(send(bridge, "window.is_click_through", main).value.get<bool>());
    EXPECT_TRUE(send(bridge, "window.restore_previous_focus", main).value.get<bool>());
    // The fake now has no focus of its own, so there is none to hand back and the answer is false,
    // which is a normal value and not an error.
    window.focused = false;
    EXPECT_FALSE(send(bridge, "window.restore_previous_focus", main).value.get<bool>()) << "nothing to give back";
    // Back to false before the refusal is tried, so that the query after it can show that the
    // refused call did not switch the mode on.
    EXPECT_TRUE(send(bridge, "window.set_click_through", {{"label", "main"}, {"value", false}}).ok);

    // A window that cannot do it stays interactive, and the page learns why.
    window.refuse_click_through = true;
    EXPECT_EQ(send(bridge, "window.set_click_through", {{"label", "main"}, {"value", true}}).error,
              "no input shapes here");
    EXPECT_FALSE(send(bridge, "window.is_click_through", main).value.get<bool>());

    struct Case {
        const char* label;
        Json args;
        const char* error;
    };
    // A JSON text is not read as a yes or no: "true" in quotes is refused just like an absent
    // value.
    const Case cases[] = {
        {"no value", main, "invalid args `value` for command `window.set_click_through`"},
        {"a text for a yes or no", {{"label", "main"}, {"value", "true"}},
         "invalid args `value` for command `window.set_click_through`"},
        {"another window", {{"label", "settings"}, {"value", true}}, "window not found: settings"},
    };
    for (const auto& c : cases) {
        const auto answer = send(bridge, "window.set_click_through", c.args);
        EXPECT_NE(answer.error.find(c.error), std::string::npos) << c.label << ": " << answer.error;
    }
    // Both attempts to hand back the focus are logged, even the one that answered false. The
    // refused click-through and the requests with bad arguments leave no entry.
    EXPECT_EQ(log, (std::vector<std::string>{"click_through:1", "restore_previous_focus", "restore_previous_focus",
                                             "click_through:0"}));
}

TEST_F(ServicesTest, ChordsFromThePageAreCheckedByTheCore) {
    struct Case {
        const char* label;
        const char* chord;
        const char* error;
    };
    // Each chord breaks one rule. The doubled plus leaves an empty name between the signs, which
    // counts as an unknown key. The long chord uses only known names, 69 characters in all, and is
    // refused for its length.
    const Case cases[] = {
        {"a key alone", "X", "Invalid accelerator \"X\": it needs at least one of Ctrl, Alt, Shift and Super (Win)"},
        {"malformed", "Ctrl++Shift", "Invalid accelerator \"Ctrl++Shift\": unknown key"},
        {"unknown key", "Ctrl+Shift+Banana", "Invalid accelerator \"Ctrl+Shift+Banana\": unknown key \"Banana\""},
        {"too long", "Ctrl+Shift+Alt+Super+Ctrl+Shift+Alt+Super+Ctrl+Shift+Alt+Super+Ctrl+X",
         "Invalid accelerator \"Ctrl+Shift+Alt+Super+Ctrl+Shift+Alt+Super+Ctrl+Shift+Alt+Super+Ctrl+X\": it is too long"},
    };
    // Gives rebind a valid chord to start from, so that the errors below can only be about the new
    // chord.
    ASSERT_TRUE(send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+X"}}, {"handler", 1}}).ok);
    for (const auto& c : cases) {
        const auto registered = send(bridge, "global_shortcut.register", {{"shortcuts", {c.chord}}, {"handler", 2}});
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix and lets the message go on after it.
        EXPECT_EQ(registered.error.rfind(c.error, 0), 0U) << c.label << ": " << registered.error;
        const auto rebound = send(bridge, "global_shortcut.rebind", {{"from", "Ctrl+Shift+X"}, {"to", c.chord}});
        EXPECT_EQ(rebound.error.rfind(c.error, 0), 0U) << c.label << ": " << rebound.error;
    }
    // A refused rebind must not have let go of the old keys: they are still held, under the id
    // they got at first.
    EXPECT_EQ(hotkeys.grabbed, (std::map<std::uint32_t, std::string>{{1, "Control+Shift+X"}}));
}

TEST_F(ServicesTest, RebindHoldsTheNewKeysBeforeItLetsGoOfTheOld) {
    // Show/hide and glance, each with its own channel.
    ASSERT_TRUE(send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+X"}}, {"handler", 1}}).ok);
    ASSERT_TRUE(send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+Z"}}, {"handler", 2}}).ok);
    EXPECT_EQ(hotkeys.grabbed, (std::map<std::uint32_t, std::string>{{1, "Control+Shift+X"}, {2, "Control+Shift+Z"}}));

    // The new keys get an id of their own, 3, and do not take over 1. Old and new grabs can thus
    // exist side by side for a moment, and the page has to take the new id from the answer.
    const auto moved = send(bridge, "global_shortcut.rebind", {{"from", "Ctrl+Shift+X"}, {"to", "Alt+Shift+F"}});
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value, (Json{{"shortcut", "Alt+Shift+F"}, {"id", 3}}));
    EXPECT_EQ(hotkeys.grabbed, (std::map<std::uint32_t, std::string>{{2, "Control+Shift+Z"}, {3, "Alt+Shift+F"}}));
    // The registration keeps its channel: the new keys report where the old ones did.
    hotkeys.press(3, platform::KeyState::pressed);
    ASSERT_EQ(channel.size(), 1U);
    EXPECT_EQ(channel[0].first, 1U);
    EXPECT_EQ(channel[0].second["shortcut"], "Alt+Shift+F");
    EXPECT_FALSE(send(bridge, "global_shortcut.is_registered", {{"shortcut", "Ctrl+Shift+X"}}).value.get<bool>());

    // Refusals leave both registrations as they were.
    hotkeys.held_elsewhere["Control+Shift+F"] = true;
    hotkeys.taken["Control+Shift+G"] = true;
    struct Case {
        const char* label;
        Json args;
        // An owning string, unlike in the other tables, because some expected texts are joined
        // together at run time and a plain pointer to them would outlive its text.
        std::string error;
    };
    // Ctrl+Shift+X is a well-formed chord but was moved away above, so it no longer counts as
    // registered. The case that asks for Ctrl+Shift+Z meets the second registration of this same
    // application, which has a message of its own.
    const Case cases[] = {
        {"held by another program", {{"from", "Alt+Shift+F"}, {"to", "Ctrl+Shift+F"}},
         "Failed to register shortcut Control+Shift+F: " + std::string(k_taken_by_another_program)},
        {"refused by the system", {{"from", "Alt+Shift+F"}, {"to", "Ctrl+Shift+G"}},
         "Failed to register shortcut Control+Shift+G: the keys are held by another program"},
        {"the other chord of this application", {{"from", "Alt+Shift+F"}, {"to", "Ctrl+Shift+Z"}},
         "Failed to register shortcut Control+Shift+Z: " + std::string(k_registered_here)},
        {"from keys that are not registered", {{"from", "Ctrl+Shift+X"}, {"to", "Ctrl+Shift+Y"}},
         "Failed to rebind shortcut Control+Shift+X: it is not registered"},
        {"no from", {{"to", "Ctrl+Shift+Y"}}, "invalid args `from` for command `global_shortcut.rebind`"},
        {"no to", {{"from", "Alt+Shift+F"}}, "invalid args `to` for command `global_shortcut.rebind`"},
        {"a list for a chord", {{"from", "Alt+Shift+F"}, {"to", {"Ctrl+Shift+Y"}}},
         "invalid args `to` for command `global_shortcut.rebind`"},
    };
    for (const auto& c : cases) {
        const auto answer = send(bridge, "global_shortcut.rebind", c.args);
        EXPECT_FALSE(answer.ok) << c.label;
        EXPECT_EQ(answer.error.rfind(c.error, 0), 0U) << c.label << ": " << answer.error;
    }
    EXPECT_EQ(hotkeys.grabbed, (std::map<std::uint32_t, std::string>{{2, "Control+Shift+Z"}, {3, "Alt+Shift+F"}}));

    // Registering keys another program holds says so the same way.
    EXPECT_EQ(send(bridge, "global_shortcut.register", {{"shortcuts", {"Ctrl+Shift+F"}}, {"handler", 4}}).error,
              "Failed to register shortcut Control+Shift+F: " + std::string(k_taken_by_another_program));

    // The same keys again change nothing; unregister all releases both.
    const auto same = send(bridge, "global_shortcut.rebind", {{"from", "Alt+Shift+F"}, {"to", "shift+alt+KeyF"}});
    EXPECT_EQ(same.value, (Json{{"shortcut", "Alt+Shift+F"}, {"id", 3}}));
    EXPECT_TRUE(send(bridge, "global_shortcut.unregister_all").ok);
    EXPECT_TRUE(hotkeys.grabbed.empty());
}

}  // namespace
}  // namespace orvane

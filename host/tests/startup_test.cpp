/*
 * Drives the host's start-up through run with a FakePlatform in place of the real window system,
 * then looks at the exit status, the error output and what the host handed to the platform. The
 * fake's setup is the way in: its scripts carry the bridge token, and its callbacks take page
 * requests, address lookups and crash reports. Work that needs a running application goes into
 * while_running, which has to be set before run is called. A few tests bypass run and check the
 * context, the thread stack and the crash counter directly.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bridge_util.hpp"
#include "core/context.hpp"
#include "core/permissions.hpp"
#include "fake_platform.hpp"
#include "lib.hpp"

namespace orvane {
namespace {

using testing::FakePlatform;

struct Outcome {
    int status;
    std::string stderr_text;
};

// Capturing starts before run and ends after it, so the text is the complete error output of this
// one run. Only one capture can be active at a time, so while_running must not start another.
Outcome run_captured(FakePlatform& platform) {
    ::testing::internal::CaptureStderr();
    const int status = run(platform);
    return {status, ::testing::internal::GetCapturedStderr()};
}

// The token that the host wrote into the bridge core of this run.
std::string bridge_token(const FakePlatform& platform) {
    // Checked access: if the host installed no scripts, this throws and the test fails instead of
    // reading outside the vector.
    const auto& core = platform.setup.startup_scripts.at(0);
    // The searched text is 15 characters long, quote included, so at points to the first character
    // of the token, which then runs up to the next quote.
    const auto at = core.find("const TOKEN = '") + 15;
    return core.substr(at, core.find('\'', at) - at);
}

// Sends one request as the overlay page sends it; gives the answer's value
// (as JSON text) or its error text.
std::string page_request(FakePlatform& platform, const std::string& cmd, const Json& args) {
    // Remains as the result if no reply has come by the time on_request returns. The reply's
    // lambda refers to this local variable, so it must not run after the function has ended.
    std::string answer = "(no answer)";
    platform.setup.on_request(Json{{"cmd", cmd}, {"args", args}, {"token", bridge_token(platform)}}.dump(),
                              "orvane://localhost/index.html",
                              Reply([&](Result<Json> r) { answer = r.ok() ? r.value().dump() : r.error().message; }));
    return answer;
}

TEST(Startup, RunsTheStepsInOrderAndEndsWithZero) {
    FakePlatform platform;
    const auto outcome = run_captured(platform);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.stderr_text, "") << "a normal run writes nothing";
    EXPECT_EQ(platform.thread_stack, 8U * 1024U * 1024U);
    // The context is prepared on a thread of its own before the platform is initialised, and the
    // window is created only once the application's run has begun.
    EXPECT_EQ(platform.log, (std::vector<std::string>{"thread:orvane-context", "init:com.tarnwick.orvane-overlay",
                                                      "run", "create_window:main"}));
    EXPECT_EQ(platform.setup.start_url, "orvane://localhost/index.html");
    // At four bytes per pixel, 1024 bytes are 256 pixels, as in an icon of 16 by 16.
    EXPECT_EQ(platform.setup.icon_rgba.size(), 1024U);
    ASSERT_EQ(platform.setup.startup_scripts.size(), 3U);
    EXPECT_EQ(platform.setup.startup_scripts[0].find("__ORVANE_BRIDGE_TOKEN__"), std::string::npos)
        << "the bridge core carries this run's token";
}

TEST(Startup, EachRunHasAFreshBridgeTokenOf64HexDigits) {
    std::vector<std::string> tokens;
    for (int run_number = 0; run_number < 2; ++run_number) {
        FakePlatform platform;
        run_captured(platform);
        tokens.push_back(bridge_token(platform));
    }
    // 64 hex digits stand for 32 bytes. Two equal tokens of that length would point to a value
    // that is not made anew for each run.
    for (const auto& token : tokens) {
        EXPECT_EQ(token.size(), 64U) << token;
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

// What a page of ours can reach: every granted operation, sent through the
// host's core as the overlay page sends it, and the ones that answer with
// anything but "not found" (an answer, or a complaint about the arguments).
// A grant without a handler is harmless only while it stays so; giving one a
// handler is a decision this list records.
TEST(Startup, TheGrantedOperationsThatAnswerAreExactlyThese) {
    const std::set<std::string> expected = {
        // window: actions
        "window.close", "window.hide", "window.show", "window.set_focus", "window.set_resizable",
        "window.start_dragging", "window.toggle_maximize", "window.set_click_through",
        "window.restore_previous_focus", "window.set_bounds", "window.watch_bounds",
        // window: queries
        "window.is_visible", "window.is_focused", "window.is_enabled", "window.is_decorated",
        "window.is_resizable", "window.is_maximizable", "window.is_minimizable", "window.is_closable",
        "window.is_maximized", "window.is_minimized", "window.is_fullscreen", "window.is_always_on_top",
        "window.is_click_through", "window.inner_size", "window.outer_size", "window.inner_position",
        "window.outer_position", "window.scale_factor", "window.title", "window.current_monitor",
        "window.primary_monitor", "window.available_monitors",
        // global-shortcut service
        "global_shortcut.register", "global_shortcut.unregister", "global_shortcut.unregister_all",
        "global_shortcut.is_registered", "global_shortcut.rebind",
        // URL opener
        "opener.open_url",
        // webview
        "webview.release_memory",
        // application
        "app.name", "app.version", "app.identifier",
    };
    FakePlatform platform;
    const Permissions permissions;
    std::set<std::string> answering;
    // The permissions list gives the operations to try, so a newly granted one is tried without
    // any change here. Empty args are enough, since even a complaint about them shows that a
    // handler exists.
    platform.while_running = [&](FakePlatform& p) {
        for (const auto& grant : permissions.grants()) {
            const std::string cmd(grant.operation);
            if (page_request(p, cmd, Json::object()) != "Command " + cmd + " not found") answering.insert(cmd);
        }
    };
    run_captured(platform);
    std::vector<std::string> unlisted;
    std::vector<std::string> silent;
    // set_difference needs both ranges sorted, which std::set provides. Taking the difference both
    // ways tells a handler that was added from one that was lost.
    std::set_difference(answering.begin(), answering.end(), expected.begin(), expected.end(), std::back_inserter(unlisted));
    std::set_difference(expected.begin(), expected.end(), answering.begin(), answering.end(), std::back_inserter(silent));
    EXPECT_EQ(unlisted, std::vector<std::string>{}) << "granted operations that answer, missing from the list";
    EXPECT_EQ(silent, std::vector<std::string>{}) << "listed operations that answer \"not found\"";
}

TEST(Startup, EveryFatalPathEndsWith101AndItsMessage) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*arrange)(FakePlatform&);
        const char* message;
    };
    // The three failures follow the order of start-up: thread, platform, window. Each text is
    // compared whole, with its closing newline, so any additional output would fail the test too.
    const Case cases[] = {
        {"context thread", [](FakePlatform& p) { p.fail_thread = true; }, "unable to create thread with 8MiB stack\n"},
        {"application", [](FakePlatform& p) { p.fail_init = true; },
         "error while running the application: no display\n"},
        {"window", [](FakePlatform& p) { p.fail_window = true; },
         "Failed to setup app: cannot create the webview\n"},
    };
    for (const auto& c : cases) {
        FakePlatform platform;
        c.arrange(platform);
        const auto outcome = run_captured(platform);
        EXPECT_EQ(outcome.status, 101) << c.label;
        EXPECT_EQ(outcome.stderr_text, c.message) << c.label;
    }
}

TEST(Startup, ContextFailsWithoutTheStartPageOrIcon) {
    EXPECT_TRUE(build_context().ok());
    const EmbeddedFile only_profile[] = {{"/public-profile.html", 0, 1}};
    // The packed data is empty as well, yet the error is about the absent key, so this check goes
    // by the table and not by the page's content.
    auto no_index = build_context({only_profile, {}, 1}, std::string(1024, '\0'));
    ASSERT_FALSE(no_index.ok());
    EXPECT_EQ(no_index.error().message, "the embedded pages have no /index.html");
    const EmbeddedFile index[] = {{"/index.html", 0, 1}};
    // The start page has its entry this time, but the icon is 24 bytes short of the 1024 that a
    // normal run carries.
    EXPECT_FALSE(build_context({index, {}, 1}, std::string(1000, '\0')).ok());
}

// Measures the stack of the thread that calls it, so it has to run on the thread in question.
// Windows reports the two ends of the stack's range, and the size is their distance.
std::size_t current_stack_size() {
    std::size_t stack = 0;
#if defined(_WIN32)
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    stack = static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attr;
    // Fills attr with the actual values of the running thread, not with defaults. The object may
    // own memory afterwards, hence the destroy call below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
#endif
    return stack;
}

TEST(Startup, ContextThreadHasAn8MiBStack) {
    std::size_t stack = 0;
    ASSERT_TRUE(platform::run_with_stack(k_context_stack_bytes, "probe", [&] {
        stack = current_stack_size();
    }).ok());
    // At least this much and not exactly, because a system may round a stack size up, for example
    // to whole memory pages.
    EXPECT_GE(stack, k_context_stack_bytes);
}

TEST(Startup, ThePageDrivesTheWindowThroughTheBridge) {
    FakePlatform platform;
    std::vector<std::string> answers;
    platform.while_running = [&](FakePlatform& p) {
        // The page's requests carry the token that the host wrote into the bridge core.
        const std::string token = bridge_token(p);
        // The page address is a parameter because the bridge judges it as well: each call carries
        // the right token, yet window.hide is refused from a foreign page and from an address with
        // a raw space in its query. The replies are stored in the order of the calls, which the
        // indexes below rely on.
        const auto call = [&](const Json& cmd, const Json& args, const std::string& page) {
            p.setup.on_request(Json{{"cmd", cmd}, {"args", args}, {"token", token}}.dump(), page,
                               Reply([&](Result<Json> r) { answers.push_back(r.ok() ? r.value().dump() : r.error().message); }));
        };
        call("window.is_visible", {{"label", "main"}}, "orvane://localhost/index.html");
        call("window.hide", {{"label", "main"}}, "https://evil.example/");
        call("window.set_size", {{"label", "main"}}, "orvane://localhost/index.html");
        call("opener.open_url", {{"url", "https://orvane.example/auth"}}, "orvane://localhost/index.html");
        call("greet", {{"name", "Kai"}}, "orvane://localhost/public-profile.html?id=1");
        call("window.hide", {{"label", "main"}}, "orvane://localhost/index.html?a b");
        EXPECT_EQ(p.setup.serve("orvane://localhost/").status, 200);
        EXPECT_EQ(p.setup.serve("orvane://localhost:99999/").status, 404);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(platform), 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answers.size(), 6U);
    EXPECT_EQ(answers[0], "true");
    EXPECT_EQ(answers[1], "Command window.hide not allowed by ACL");
    EXPECT_EQ(answers[2], "Command window.set_size not allowed by ACL");
    // An operation that succeeds without a value is answered with JSON null.
    EXPECT_EQ(answers[3], "null");
    EXPECT_TRUE(answers[4].starts_with("\"Hello, Kai!"));
    EXPECT_EQ(answers[5], "Command window.hide not allowed by ACL");
    // Being the last entry, this also shows that the refused window.hide sent afterwards did not
    // reach the window.
    EXPECT_EQ(platform.log.back(), "open_url:https://orvane.example/auth");
}

TEST(Startup, ACrashedPageComesBackWithoutItsHotkeysAndTheHostGivesUpPastTheLimit) {
    FakePlatform platform;
    std::vector<std::string> answers;
    std::vector<long long> delays;
    platform.while_running = [&](FakePlatform& p) {
        const std::string token = bridge_token(p);
        const auto call = [&](const Json& cmd, const Json& args) {
            p.setup.on_request(Json{{"cmd", cmd}, {"args", args}, {"token", token}}.dump(),
                               "orvane://localhost/index.html", Reply([&](Result<Json> r) {
                                   answers.push_back(r.ok() ? r.value().dump() : r.error().message);
                               }));
        };
        const Json hotkey{{"shortcuts", {"CommandOrControl+Shift+X"}}, {"handler", 7}};
        call("global_shortcut.register", hotkey);
        ASSERT_EQ(p.hotkey_backend.grabbed.size(), 1U);
        // Runs one time more than the limit. With a limit of 5 there are six crashes: the first
        // five return a delay, and the sixth returns none and ends the loop.
        for (int crash = 0; crash <= k_max_crash_reloads; ++crash) {
            const auto delay = p.setup.on_page_crashed("it crashed");
            // The gone page's hotkey is released, so the page that comes back can take it again.
            EXPECT_TRUE(p.hotkey_backend.grabbed.empty()) << crash;
            if (!delay) break;
            delays.push_back(delay->count());
            // The page coming back registers its hotkey as it did the first time. Had the old grab
            // been kept, this would be refused as already registered.
            call("global_shortcut.register", hotkey);
        }
    };
    const auto outcome = run_captured(platform);
    // One registration before the first crash and one after each granted reload, each answered
    // with null for success.
    EXPECT_EQ(answers, std::vector<std::string>(k_max_crash_reloads + 1, "null"));
    // The wait doubles with each crash, from 250 ms up to 4000 ms for the fifth.
    EXPECT_EQ(delays, (std::vector<long long>{250, 500, 1000, 2000, 4000}));
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.stderr_text,
              "The overlay page's web process ended again after 5 reloads (it crashed); giving up\n");
    EXPECT_EQ(platform.log.back(), "quit");
}

TEST(Startup, APageThatStaysUpStartsTheCrashCountAfresh) {
    using namespace std::chrono_literals;
    CrashReloads reloads;
    // Crash times are passed in as values, so the test covers more than a minute without waiting.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(reloads.after_crash(t0), 250ms);
    EXPECT_EQ(reloads.after_crash(t0 + 1s), 500ms);
    // The crash before this one was at t0 + 1s, so the page has stayed up for one second longer
    // than k_page_stable_after; the count starts over and the delay is back at 250 ms.
    EXPECT_EQ(reloads.after_crash(t0 + 2s + k_page_stable_after), 250ms);
    // The crash above is the first of the new count, so with a limit of 5, i from 1 to 4 adds the
    // second to the fifth, at 71 to 74 seconds. The crash at 80 seconds comes too soon to start
    // afresh and is one too many.
    for (int i = 1; i < k_max_crash_reloads; ++i) EXPECT_TRUE(reloads.after_crash(t0 + 70s + i * 1s).has_value());
    EXPECT_EQ(reloads.after_crash(t0 + 80s), std::nullopt);
}

}  // namespace
}  // namespace orvane

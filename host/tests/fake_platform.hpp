#pragma once

// A platform that records what the core asks of it and can be told to fail
// at any step of the start-up.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "platform/thread.hpp"

namespace orvane::testing {

class FakeWindow final : public platform::Window {
public:
    explicit FakeWindow(std::vector<std::string>& log) : m_log(log) {}

    std::string label() const override { return "main"; }
    void show() override { visible = true; m_log.push_back("show"); }
    void hide() override { visible = false; m_log.push_back("hide"); }
    Result<void> set_focus() override {
        m_log.push_back("set_focus");
        if (refuse_focus) return make_error("platform", "another window keeps the foreground");
        return {};
    }
    void close() override { closed = true; m_log.push_back("close"); }
    void set_resizable(bool value) override { resizable = value; m_log.push_back(value ? "resizable:1" : "resizable:0"); }
    Result<void> start_dragging() override { m_log.push_back("start_dragging"); return {}; }
    void toggle_maximize() override {
        if (resizable) maximized = !maximized;
        m_log.push_back("toggle_maximize");
    }
    Result<void> set_click_through(bool value) override {
        if (refuse_click_through) return make_error("platform", "no input shapes here");
        click_through = value;
        m_log.push_back(value ? "click_through:1" : "click_through:0");
        return {};
    }
    bool is_click_through() const override { return click_through; }
    bool restore_previous_focus() override {
        m_log.push_back("restore_previous_focus");
        return focused && has_previous;
    }
    bool is_visible() const override { return visible; }
    bool is_focused() const override { return focused; }
    bool is_resizable() const override { return resizable; }
    bool is_maximized() const override { return maximized; }
    bool is_minimized() const override { return false; }
    bool is_fullscreen() const override { return false; }
    bool is_decorated() const override { return false; }
    bool is_always_on_top() const override { return true; }
    platform::Size inner_size() const override { return {400, 500}; }
    platform::Size outer_size() const override { return {bounds.width, bounds.height}; }
    platform::Position inner_position() const override { return {10, 20}; }
    platform::Position outer_position() const override { return {bounds.x, bounds.y}; }
    double scale_factor() const override { return 1.0; }
    std::string title() const override { return "orvane-overlay"; }
    std::vector<platform::Monitor> monitors() const override { return monitor_list; }
    void set_outer_bounds(platform::Rect value) override {
        bounds = value;
        m_log.push_back("set_bounds");
    }
    void set_bounds_listener(std::function<void()> listener) override { bounds_listener = std::move(listener); }
    void send_channel_message(std::uint32_t id, const Json& message) override {
        messages.emplace_back(id, message);
    }
    // Answers at once, or, with defer_release, later (as a webview does)
    // when the test calls finish_release().
    void release_memory(std::function<void(Result<Json>)> done) override {
        m_log.push_back("release_memory");
        if (!defer_release) {
            done(Json{{"collected", true}});
            return;
        }
        pending_release = std::move(done);
    }
    void finish_release(Result<Json> result) {
        auto done = std::move(pending_release);
        pending_release = nullptr;
        if (done) done(std::move(result));
    }

    bool visible = true;
    bool resizable = true;
    bool maximized = false;
    bool closed = false;
    bool focused = true;
    bool click_through = false;
    bool refuse_click_through = false;
    bool refuse_focus = false;
    bool has_previous = true;
    platform::Rect bounds{10, 20, 400, 500};
    // One 1920x1080 monitor with a 40 px panel at the bottom.
    std::vector<platform::Monitor> monitor_list{
        platform::Monitor{"DP-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
    std::function<void()> bounds_listener;
    std::vector<std::pair<std::uint32_t, Json>> messages;
    bool defer_release = false;
    std::function<void(Result<Json>)> pending_release;

private:
    std::vector<std::string>& m_log;
};

class FakeHotkeys final : public platform::HotkeyBackend {
public:
    void set_sink(Sink sink) override { sink_ = std::move(sink); }
    Result<void> grab(std::uint32_t id, const Accelerator& accelerator) override {
        if (taken.count(accelerator.to_string()) != 0) return make_error("platform", "the keys are held by another program");
        if (held_elsewhere.count(accelerator.to_string()) != 0) {
            return make_error(std::string(platform::k_hotkey_taken), accelerator.to_string() + " is held elsewhere");
        }
        grabbed[id] = accelerator.to_string();
        return {};
    }
    void ungrab(std::uint32_t id) override { grabbed.erase(id); }
    void press(std::uint32_t id, platform::KeyState state) const {
        if (sink_) sink_(id, state);
    }

    Sink sink_;
    std::map<std::uint32_t, std::string> grabbed;
    std::map<std::string, bool> taken;           // refused for a reason of the system's own
    std::map<std::string, bool> held_elsewhere;  // refused: another program holds the keys
};

struct FakePlatform final : platform::Platform {
    bool fail_thread = false;
    bool fail_init = false;
    bool fail_window = false;
    bool close_at_ready = true;
    std::size_t thread_stack = 0;
    std::vector<std::string> log;
    FakeHotkeys hotkey_backend;
    platform::WebviewSetup setup;
    FakeWindow* window = nullptr;
    std::function<void(FakePlatform&)> while_running;

    Result<void> run_on_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) override {
        log.push_back("thread:" + name);
        thread_stack = stack_bytes;
        if (fail_thread) return make_error("thread", "no threads today");
        return platform::run_with_stack(stack_bytes, name, std::move(fn));
    }
    Result<void> init(const std::string& id) override {
        log.push_back("init:" + id);
        if (fail_init) return make_error("platform", "no display");
        return {};
    }
    void run(std::function<void()> on_ready) override {
        log.push_back("run");
        on_ready();
        if (window != nullptr && while_running) while_running(*this);
    }
    void quit() override { log.push_back("quit"); }
    void post(std::function<void()> work) override { work(); }
    Result<std::unique_ptr<platform::Window>> create_window(const WindowConfig& config,
                                                             platform::WebviewSetup webview) override {
        log.push_back("create_window:" + config.label);
        if (fail_window) return make_error("platform", "cannot create the webview");
        setup = std::move(webview);
        auto created = std::make_unique<FakeWindow>(log);
        window = created.get();
        return std::unique_ptr<platform::Window>(std::move(created));
    }
    platform::HotkeyBackend& hotkeys() override { return hotkey_backend; }
    Result<void> open_url(const std::string& url) override {
        log.push_back("open_url:" + url);
        return {};
    }
};

}  // namespace orvane::testing

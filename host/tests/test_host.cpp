// The overlay host as the end-to-end tests start it beside the real one, with
// two seams that the shipped program must never have:
//   - it tells the test its bridge token (one line "token <hex>" on standard
//     output), so that the test can send a request whose token differs from
//     the real one in a single character, and can compare two runs' tokens;
//   - the window query window.title throws, as a request handler that fails
//     in a way nobody foresaw.
// Everything else is the real host: the same start-up sequence, core and
// platform backend, and the test build's extra start-up script
// (ORVANE_TEST_SCRIPT).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.hpp"
#include "lib.hpp"

namespace {

using orvane::Json;
using orvane::Result;
namespace platform = orvane::platform;

// The real window, but for a title query that throws.
class ThrowingTitleWindow final : public platform::Window {
public:
    explicit ThrowingTitleWindow(std::unique_ptr<platform::Window> window) : m_window(std::move(window)) {}

    [[nodiscard]] std::string label() const override { return m_window->label(); }
    void show() override { m_window->show(); }
    void hide() override { m_window->hide(); }
    Result<void> set_focus() override { return m_window->set_focus(); }
    void close() override { m_window->close(); }
    void set_resizable(bool resizable) override { m_window->set_resizable(resizable); }
    Result<void> start_dragging() override { return m_window->start_dragging(); }
    void toggle_maximize() override { m_window->toggle_maximize(); }
    Result<void> set_click_through(bool click_through) override { return m_window->set_click_through(click_through); }
    [[nodiscard]] bool is_click_through() const override { return m_window->is_click_through(); }
    bool restore_previous_focus() override { return m_window->restore_previous_focus(); }
    [[nodiscard]] bool is_visible() const override { return m_window->is_visible(); }
    [[nodiscard]] bool is_focused() const override { return m_window->is_focused(); }
    [[nodiscard]] bool is_resizable() const override { return m_window->is_resizable(); }
    [[nodiscard]] bool is_maximized() const override { return m_window->is_maximized(); }
    [[nodiscard]] bool is_minimized() const override { return m_window->is_minimized(); }
    [[nodiscard]] bool is_fullscreen() const override { return m_window->is_fullscreen(); }
    [[nodiscard]] bool is_decorated() const override { return m_window->is_decorated(); }
    [[nodiscard]] bool is_always_on_top() const override { return m_window->is_always_on_top(); }
    [[nodiscard]] platform::Size inner_size() const override { return m_window->inner_size(); }
    [[nodiscard]] platform::Size outer_size() const override { return m_window->outer_size(); }
    [[nodiscard]] platform::Position inner_position() const override { return m_window->inner_position(); }
    [[nodiscard]] platform::Position outer_position() const override { return m_window->outer_position(); }
    [[nodiscard]] double scale_factor() const override { return m_window->scale_factor(); }
    [[nodiscard]] std::string title() const override { throw std::runtime_error("the test host's title query fails"); }
    [[nodiscard]] std::vector<platform::Monitor> monitors() const override { return m_window->monitors(); }
    void set_outer_bounds(platform::Rect bounds) override { m_window->set_outer_bounds(bounds); }
    void set_bounds_listener(std::function<void()> listener) override {
        m_window->set_bounds_listener(std::move(listener));
    }
    void send_channel_message(std::uint32_t channel_id, const Json& message) override {
        m_window->send_channel_message(channel_id, message);
    }
    void release_memory(std::function<void(Result<Json>)> done) override { m_window->release_memory(std::move(done)); }

private:
    std::unique_ptr<platform::Window> m_window;
};

// The real platform; its window is the one above, and the token the host
// writes into the bridge core is told on standard output.
class TestPlatform final : public platform::Platform {
public:
    explicit TestPlatform(std::unique_ptr<platform::Platform> real) : m_real(std::move(real)) {}

    Result<void> run_on_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) override {
        return m_real->run_on_thread(stack_bytes, name, std::move(fn));
    }
    Result<void> init(const std::string& application_id) override { return m_real->init(application_id); }
    void run(std::function<void()> on_ready) override { m_real->run(std::move(on_ready)); }
    void quit() override { m_real->quit(); }
    void post(std::function<void()> work) override { m_real->post(std::move(work)); }
    platform::HotkeyBackend& hotkeys() override { return m_real->hotkeys(); }
    Result<void> open_url(const std::string& url) override { return m_real->open_url(url); }
    void open_url_async(const std::string& url, const std::function<void(Result<void>)>& done) override {
        m_real->open_url_async(url, done);
    }

    Result<std::unique_ptr<platform::Window>> create_window(const orvane::WindowConfig& config,
                                                             platform::WebviewSetup setup) override {
        tell_token(setup.startup_scripts.empty() ? std::string() : setup.startup_scripts.front());
        auto window = m_real->create_window(config, std::move(setup));
        if (!window) return window.error();
        return std::unique_ptr<platform::Window>(std::make_unique<ThrowingTitleWindow>(std::move(window.value())));
    }

private:
    // The bridge core (the first start-up script) holds the token as
    // "const TOKEN = '<token>';".
    static void tell_token(const std::string& core) {
        static constexpr std::string_view k_marker = "const TOKEN = '";
        const auto at = core.find(k_marker);
        const auto start = at == std::string::npos ? at : at + k_marker.size();
        const auto end = start == std::string::npos ? start : core.find('\'', start);
        const std::string token = end == std::string::npos ? std::string("(none)") : core.substr(start, end - start);
        std::printf("token %s\n", token.c_str());
        std::fflush(stdout);
    }

    std::unique_ptr<platform::Platform> m_real;
};

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main() {
    orvane::RunOptions options;
    options.test_build = true;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread exists.
    if (const char* path = std::getenv("ORVANE_TEST_SCRIPT"); path != nullptr && *path != '\0') {
        options.extra_scripts.push_back(read_file(path));
    }
    TestPlatform platform(platform::create_platform());
    return orvane::run(platform, options);
}

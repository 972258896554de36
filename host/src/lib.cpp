#include "lib.hpp"

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/resources.hpp"
#include "core/services.hpp"

namespace orvane {
namespace {

constexpr std::string_view k_token_placeholder = "__ORVANE_BRIDGE_TOKEN__";

// The running application: the context, the bridge and its services, and the
// overlay window once it exists. Lives on the main thread for the whole run.
struct Application {
    Application(platform::Platform& platform_, AppContext context_)
        : platform(platform_), context(std::move(context_)), token(random_token()), bridge(context.permissions, token) {}

    platform::Platform& platform;
    AppContext context;
    // The bridge's secret for this run: written into the bridge core script,
    // required on every request.
    std::string token;
    Bridge bridge;
    std::unique_ptr<ShortcutService> shortcuts;
    std::unique_ptr<platform::Window> window;
    CrashReloads crash_reloads;

    // The page is gone without unloading (its web process ended): what it
    // held is released as its unload would have, hotkeys and channels alike.
    void page_gone() {
        if (shortcuts) shortcuts->unregister_all();
        bridge.page_changed();
    }
};

using ServiceSetup = std::function<void(Application&)>;

// Collects what the application is made of before the context exists; build()
// then assembles the application from the context.
class AppBuilder {
public:
    AppBuilder& service(ServiceSetup setup) {
        m_services.push_back(std::move(setup));
        return *this;
    }
    AppBuilder& command_handler(std::function<void(Bridge&)> install) {
        m_commands = std::move(install);
        return *this;
    }

    Result<std::unique_ptr<Application>> build(platform::Platform& platform, AppContext context) const {
        auto app = std::make_unique<Application>(platform, std::move(context));
        auto initialised = platform.init(app->context.config.identifier);
        if (!initialised) return initialised.error();
        install_window_service(app->bridge, [raw = app.get()] { return raw->window.get(); });
        install_webview_service(app->bridge, [raw = app.get()] { return raw->window.get(); });
        install_app_service(app->bridge, app->context);
        for (const auto& setup : m_services) setup(*app);
        if (m_commands) m_commands(app->bridge);
        return app;
    }

private:
    std::vector<ServiceSetup> m_services;
    std::function<void(Bridge&)> m_commands;
};

std::string with_token(std::string_view script, const std::string& token) {
    std::string text(script);
    for (auto at = text.find(k_token_placeholder); at != std::string::npos; at = text.find(k_token_placeholder, at)) {
        text.replace(at, k_token_placeholder.size(), token);
        at += token.size();
    }
    return text;
}

platform::WebviewSetup webview_setup(Application& app, const RunOptions& options,
                                     std::function<void(const std::string&)> give_up) {
    platform::WebviewSetup setup;
    setup.scheme = std::string(k_page_scheme);
    setup.origin = std::string(k_page_origin);
    setup.start_url = page_url(app.context.config.window.url);
    setup.application_id = app.context.config.identifier;
    setup.startup_scripts.push_back(with_token(bridge_script(), app.token));
    setup.startup_scripts.emplace_back(drag_script());
    for (std::string_view script : app.context.page_api_scripts) setup.startup_scripts.emplace_back(script);
    for (const auto& script : options.extra_scripts) setup.startup_scripts.push_back(script);
    setup.serve = [&app](const std::string& uri) { return serve(app.context.pages, uri); };
    const std::string window_label = app.context.config.window.label;
    setup.on_request = [&app, window_label](const std::string& message, const std::string& page, Reply reply) {
        const Caller caller{window_label, window_label, is_page_origin(page)};
        app.bridge.handle(message, caller, std::move(reply));
    };
    setup.on_page_changed = [&app] { app.bridge.page_changed(); };
    setup.on_page_crashed = [&app, give_up = std::move(give_up)](
                                const std::string& reason) -> std::optional<std::chrono::milliseconds> {
        app.page_gone();
        auto delay = app.crash_reloads.after_crash(std::chrono::steady_clock::now());
        if (!delay) {
            give_up("The overlay page's web process ended again after " + std::to_string(k_max_crash_reloads) +
                    " reloads (" + reason + "); giving up");
        }
        return delay;
    };
    setup.devtools = options.test_build;
    setup.forward_console = options.test_build;
    setup.icon_rgba = app.context.window_icon;
    setup.icon_size = k_window_icon_size;
    return setup;
}

}  // namespace

std::optional<std::chrono::milliseconds> CrashReloads::after_crash(std::chrono::steady_clock::time_point now) {
    if (m_reloads > 0 && now - m_last_crash >= k_page_stable_after) m_reloads = 0;
    m_last_crash = now;
    if (m_reloads >= k_max_crash_reloads) return std::nullopt;
    return k_first_reload_delay * (1 << m_reloads++);
}

int run(platform::Platform& platform, const RunOptions& options) {
    // 1-4: the builder, the URL opener, the global-shortcut service (no
    // host-side shortcuts or handler: pages register every hotkey) and the
    // host's one command.
    AppBuilder builder;
    builder
        .service([](Application& app) {
            install_opener(app.bridge, app.context.permissions,
                           [&platform = app.platform](const std::string& url, const std::function<void(Result<void>)>& done) {
                               platform.open_url_async(url, done);
                           });
        })
        .service([](Application& app) {
            app.shortcuts = std::make_unique<ShortcutService>(app.bridge, app.platform.hotkeys());
            app.shortcuts->install();
        })
        .command_handler(install_greet);

    // 5: the application context, built on a thread of its own.
    std::optional<AppContext> context;
    std::string context_error;
    auto spawned = platform.run_on_thread(k_context_stack_bytes, "orvane-context", [&] {
        auto built = build_context();
        if (built) {
            context.emplace(std::move(built.value()));
        } else {
            context_error = built.error().message;
        }
    });
    if (!spawned) {
        std::cerr << "unable to create thread with 8MiB stack\n";
        return k_exit_fatal;
    }
    if (!context) {
        std::cerr << "Failed to create the application context: " << context_error << '\n';
        return k_exit_fatal;
    }

    // 6: the application (toolkit, permissions, services); the page scheme
    // comes with the window's webview in step 8.
    auto built = builder.build(platform, std::move(*context));
    if (!built) {
        std::cerr << "error while running the application: " << built.error().message << '\n';
        return k_exit_fatal;
    }
    Application& app = *built.value();

    // 7-8: the event loop on this thread; the overlay window once it is ready.
    int status = k_exit_ok;
    platform.run([&] {
        auto give_up = [&status, &platform](const std::string& message) {
            std::cerr << message << '\n';
            status = k_exit_fatal;
            platform.quit();
        };
        auto window = platform.create_window(app.context.config.window, webview_setup(app, options, give_up));
        if (!window) {
            std::cerr << "Failed to setup app: " << window.error().message << '\n';
            status = k_exit_fatal;
            platform.quit();
            return;
        }
        app.window = std::move(window.value());
        app.bridge.set_channel_sink([&app](std::uint32_t id, const Json& message) {
            if (app.window) app.window->send_channel_message(id, message);
        });
    });
    return status;
}

}  // namespace orvane

#include "platform/gtk/gtk_platform.hpp"

#include <cstdlib>
#include <exception>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/gtk/gtk_window.hpp"

namespace orvane::platform::gtk {
namespace {

using Work = std::function<void()>;

gboolean run_posted(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Work*>(data); }

GtkPlatform* g_platform = nullptr;  // the one backend, for run_on_main

std::string profile_path(const gchar* base, const std::string& application_id, const char* leaf) {
    const GCharPtr path(g_build_filename(base, application_id.c_str(), leaf, nullptr));
    return path.get();
}

// The folder of the host's web process extension (web_process/extension.cpp),
// at its fixed place from the executable's own folder: the build puts it
// there as the installation does. Empty when the executable cannot be found.
std::string web_extensions_directory() {
    GErrorSlot error;
    const GCharPtr executable(g_file_read_link("/proc/self/exe", error.out()));
    if (!executable) {
        return {};
    }
    const GCharPtr folder(g_path_get_dirname(executable.get()));
    const GCharPtr path(g_build_filename(folder.get(), ORVANE_WEB_EXTENSIONS_DIR, nullptr));
    const GCharPtr canonical(g_canonicalize_filename(path.get(), nullptr));
    return canonical.get();
}

// WebKit loads every module of the folder into the page's process. Without
// ours the overlay still runs, but the page's garbage is collected only when
// JavaScriptCore gets round to it, so its web process grows over an evening.
void load_web_extension(WebKitWebContext* context) {
    const std::string folder = web_extensions_directory();
    const GCharPtr module(g_build_filename(folder.c_str(), ORVANE_WEB_EXTENSION_FILE, nullptr));
    if (folder.empty() || g_file_test(module.get(), G_FILE_TEST_IS_REGULAR) == FALSE) {
        g_printerr("orvane-overlay: warning: the web process extension %s is missing; the overlay runs without it, "
                   "but the page's memory is given back less often\n",
                   module.get());
        return;
    }
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

}  // namespace

void run_on_main(std::function<void()> work) {
    if (g_platform == nullptr || g_platform->on_main_thread()) {
        work();
        return;
    }
    g_platform->post(std::move(work));
}

GtkPlatform::~GtkPlatform() {
    if (g_platform == this) {
        g_platform = nullptr;
    }
}

Result<void> GtkPlatform::init(const std::string& application_id) {
    m_main_thread = std::this_thread::get_id();
    g_platform = this;
    g_set_prgname(application_id.c_str());
    // Hotkey grabs, keep-above and window positioning are X11's: on a Wayland
    // session they would fail without a word, so GDK speaks X11 there too
    // (through XWayland).
    gdk_set_allowed_backends("x11");
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the main thread before any other exists.
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            return make_error("platform", "cannot open the display: the overlay needs an X11 display (or XWayland "
                                          "on a Wayland session), and DISPLAY is not set");
        }
        return make_error("platform", std::string("cannot open the X11 display ") + display);
    }
    g_set_application_name(application_id.c_str());

    // One profile per user and application: local storage (settings, the
    // signed-in session) lives here between runs.
    const std::string data_dir = profile_path(g_get_user_data_dir(), application_id, "webview");
    const std::string cache_dir = profile_path(g_get_user_cache_dir(), application_id, "webview");
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr));
    if (!manager) {
        return make_error("platform", "cannot create the webview's profile in " + data_dir);
    }
    m_context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (!m_context) {
        return make_error("platform", "cannot create the webview context");
    }
    // The pages come from the host's own store and the backend's answers are
    // never cached: the smallest memory caches do.
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Before the first webview: the web process loads its extensions as it starts.
    load_web_extension(m_context.get());
    const std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(m_context.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return {};
}

void GtkPlatform::run(std::function<void()> on_ready) {
    auto* ready = new Work(std::move(on_ready));
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, ready, &free_posted);
    m_running = true;
    gtk_main();
    m_running = false;
}

void GtkPlatform::quit() {
    if (m_running && gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void GtkPlatform::post(std::function<void()> work) {
    // g_idle_add is safe from any thread and keeps the order of posts.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new Work(std::move(work)), &free_posted);
}

void GtkPlatform::window_destroyed() {
    if (m_windows > 0) {
        --m_windows;
    }
    if (m_windows == 0) {
        quit();
    }
}

Result<void> GtkPlatform::register_scheme(const std::string& scheme,
                                          const std::function<SchemeResponse(const std::string&)>& serve) {
    if (m_schemes.contains(scheme)) {
        return {};
    }
    if (scheme.empty() || !serve) {
        return make_error("platform", "the webview needs a page scheme and a way to serve it");
    }
    m_schemes.emplace(scheme, serve);
    webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), &GtkPlatform::serve_scheme, this,
                                           nullptr);
    return {};
}

void GtkPlatform::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    const char* scheme = webkit_uri_scheme_request_get_scheme(request);
    const auto found = self->m_schemes.find(scheme != nullptr ? scheme : "");
    if (found == self->m_schemes.end()) {
        const std::unique_ptr<GError, GErrorDeleter> error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown scheme"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponse response;
    try {
        response = found->second(uri != nullptr ? uri : "");
    } catch (const std::exception& error) {
        // Nothing may unwind into WebKit's C frames.
        response = SchemeResponse{error.what(), "text/plain", 500};
    }

    auto* body = new std::string(std::move(response.body));
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
        g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
                                   body),
        &g_bytes_unref);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto reply = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(reply.get(), response.mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

Result<std::unique_ptr<Window>> GtkPlatform::create_window(const WindowConfig& config, WebviewSetup setup) {
    if (!m_context) {
        return make_error("platform", "the toolkit is not initialised");
    }
    if (auto registered = register_scheme(setup.scheme, setup.serve); !registered) {
        return registered.error();
    }
    auto window = GtkOverlayWindow::create(*this, m_context.get(), config, std::move(setup));
    if (!window) {
        return window.error();
    }
    ++m_windows;
    return std::unique_ptr<Window>(std::move(window).value());
}

namespace {

// Only the application registered for the address's scheme (for web
// addresses the browser) opens it. GIO's own default would otherwise, for a
// scheme with no handler, fetch the address on this thread to guess its
// content type and start whatever opens that.
Result<GObjectPtr<GAppInfo>> scheme_handler(const std::string& url) {
    const GCharPtr scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme) {
        return make_error("platform", "Failed to open " + url + ": it is not an address");
    }
    auto handler = adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler) {
        return make_error("platform", std::string("Failed to open ") + url + ": no application is set to open " +
                                          scheme.get() + " addresses");
    }
    return handler;
}

struct Launch {
    std::string url;
    std::function<void(Result<void>)> done;
};

}  // namespace

Result<void> GtkPlatform::open_url(const std::string& url) {
    auto handler = scheme_handler(url);
    if (!handler) {
        return handler.error();
    }
    // The handler gets the address as its one argument; no shell reads it.
    GList uris{const_cast<gchar*>(url.c_str()), nullptr, nullptr};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    GErrorSlot error;
    if (g_app_info_launch_uris(handler.value().get(), &uris, nullptr, error.out()) == FALSE) {
        return make_error("platform", "Failed to open " + url + ": " + error.message());
    }
    return {};
}

void GtkPlatform::open_url_async(const std::string& url, const std::function<void(Result<void>)>& done) {
    auto handler = scheme_handler(url);
    if (!handler) {
        done(handler.error());
        return;
    }
    auto* launch = new Launch{url, done};
    GList uris{const_cast<gchar*>(launch->url.c_str()), nullptr, nullptr};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    g_app_info_launch_uris_async(
        handler.value().get(), &uris, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
            GErrorSlot error;
            if (g_app_info_launch_uris_finish(G_APP_INFO(source), result, error.out()) == FALSE) {
                launch->done(make_error("platform", "Failed to open " + launch->url + ": " + error.message()));
                return;
            }
            launch->done({});
        },
        launch);
}

}  // namespace orvane::platform::gtk

namespace orvane::platform {

std::unique_ptr<Platform> create_platform() { return std::make_unique<gtk::GtkPlatform>(); }

}  // namespace orvane::platform

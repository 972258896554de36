#include "platform/win32/win32_platform.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <exception>
#include <utility>

#include "platform/win32/win32_text.hpp"
#include "platform/win32/win32_window.hpp"

namespace orvane::platform::win32 {
namespace {

constexpr UINT k_run_posted = WM_APP + 1;
constexpr const wchar_t* k_events_class = L"OrvaneOverlayEvents";

Win32Platform* g_platform = nullptr;  // the one backend, for run_on_main

std::wstring local_app_data() {
    PWSTR path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) folder = path;
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

void show_fatal_message(const std::string& text) {
    const std::wstring wide = to_wide(text).value_or(L"The overlay could not start.");
    MessageBoxW(nullptr, wide.c_str(), L"orvane-overlay", MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

void run_on_main(std::function<void()> work) {
    if (g_platform == nullptr || g_platform->on_main_thread()) {
        work();
        return;
    }
    g_platform->post(std::move(work));
}

Win32Platform::~Win32Platform() {
    if (m_events != nullptr) DestroyWindow(m_events);
    if (g_platform == this) g_platform = nullptr;
    if (m_com_initialised) CoUninitialize();
}

Result<void> Win32Platform::init(const std::string& application_id) {
    m_main_thread = GetCurrentThreadId();
    g_platform = this;
    // WebView2 and the shell both want a single-threaded apartment here.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return make_error("platform", "COM could not be initialised (" + std::to_string(com) + ")");
    m_com_initialised = true;

    WNDCLASSEXW events_class{};
    events_class.cbSize = sizeof(events_class);
    events_class.lpfnWndProc = &Win32Platform::events_proc;
    events_class.hInstance = GetModuleHandleW(nullptr);
    events_class.lpszClassName = k_events_class;
    RegisterClassExW(&events_class);
    m_events = CreateWindowExW(0, k_events_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), this);
    if (m_events == nullptr) return make_error("platform", "the event window could not be created");
    m_hotkeys.attach(m_events);
    if (auto registered = register_window_class(); !registered) return registered.error();

    // One profile per user and application: local storage (settings, the
    // signed-in session) lives here between runs.
    const auto identifier = to_wide(application_id);
    const std::wstring base = local_app_data();
    if (!identifier || base.empty()) return make_error("platform", "the local application data folder is unknown");
    m_user_data_folder = base + L"\\" + *identifier;

    if (m_options.webview) {
        if (auto loaded = m_webview2.load(); !loaded) {
            show_fatal_message(loaded.error().message);
            return loaded.error();
        }
    }
    // Work posted before the event window existed.
    PostMessageW(m_events, k_run_posted, 0, 0);
    return {};
}

void Win32Platform::run(std::function<void()> on_ready) {
    post(std::move(on_ready));
    m_running = true;
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    m_running = false;
}

void Win32Platform::quit() {
    if (m_running) PostQuitMessage(0);
}

void Win32Platform::post(std::function<void()> work) {
    {
        const std::lock_guard lock(m_posted_mutex);
        m_posted.push_back(std::move(work));
    }
    if (m_events != nullptr) PostMessageW(m_events, k_run_posted, 0, 0);
}

void Win32Platform::run_posted() {
    for (;;) {
        std::function<void()> work;
        {
            const std::lock_guard lock(m_posted_mutex);
            if (m_posted.empty()) return;
            work = std::move(m_posted.front());
            m_posted.pop_front();
        }
        try {
            work();
        } catch (const std::exception&) {
            // Nothing may unwind into the window procedure's caller.
        }
    }
}

LRESULT CALLBACK Win32Platform::events_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);  // NOLINT
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));  // NOLINT
    }
    auto* self = reinterpret_cast<Win32Platform*>(GetWindowLongPtrW(window, GWLP_USERDATA));  // NOLINT
    if (self != nullptr) {
        switch (message) {
            case k_run_posted:
                self->run_posted();
                return 0;
            case WM_HOTKEY:
                self->m_hotkeys.on_hotkey(static_cast<int>(wparam));
                return 0;
            case WM_TIMER:
                if (wparam == Win32Hotkeys::k_release_timer) {
                    self->m_hotkeys.on_release_timer();
                    return 0;
                }
                break;
            default:
                break;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Platform::window_destroyed() {
    if (m_windows > 0) --m_windows;
    if (m_windows == 0) quit();
}

Result<std::unique_ptr<Window>> Win32Platform::create_window(const WindowConfig& config, WebviewSetup setup) {
    if (m_events == nullptr) return make_error("platform", "the platform is not initialised");
    auto window = Win32Window::create(*this, config, std::move(setup));
    if (!window) {
        show_fatal_message("The overlay could not open its window: " + window.error().message);
        return window.error();
    }
    ++m_windows;
    return std::unique_ptr<Window>(std::move(window).value());
}

Result<void> Win32Platform::open_url(const std::string& url) {
    // The scope check has passed already; this guard keeps anything that the
    // shell could take for a program or a file from reaching it. No program
    // is named: the shell picks the default handler of the address's scheme.
    const auto wide = to_wide(url);
    if (!shell_safe_url(url) || !wide) return make_error("platform", "Not allowed to open url " + url);
    const auto started = reinterpret_cast<INT_PTR>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started <= 32) return make_error("platform", shell_error_text(url, started));
    return {};
}

void Win32Platform::open_url_async(const std::string& url, const std::function<void(Result<void>)>& done) {
    // The request comes from inside the webview's message handler, where the
    // shell must not run: it may spin a message loop of its own or ask the
    // player which program to use. It runs from the event loop instead, and
    // the page is answered when it returns.
    post([this, url, done] { done(open_url(url)); });
}

}  // namespace orvane::platform::win32

namespace orvane::platform {

std::unique_ptr<Platform> create_platform() { return std::make_unique<win32::Win32Platform>(); }

}  // namespace orvane::platform

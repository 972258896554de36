#include "platform/win32/win32_window.hpp"

#include <dwmapi.h>
#include <shlwapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/win32/win32_platform.hpp"
#include "platform/win32/win32_text.hpp"

namespace orvane::platform::win32 {
namespace {

constexpr const wchar_t* k_window_class = L"OrvaneOverlayWindow";
constexpr UINT_PTR k_drag_timer = 0x4f44;
constexpr UINT_PTR k_reload_timer = 0x4f52;
constexpr UINT_PTR k_bounds_timer = 0x4f42;
// A move or resize counts as come to rest once the window has kept still
// for this long (a drag moves it once per step).
constexpr UINT k_bounds_settle_ms = 400;
constexpr UINT k_drag_poll_ms = 10;
constexpr WORD k_app_icon = 1;  // the icon group in the executable's resources

// The page's side of the transport, placed before the bridge core: WebView2
// posts messages without an answer, so each request carries a number and the
// host answers it with a message of its own. It offers the bridge core the
// same handler object (window.webkit.messageHandlers.orvane) whose
// postMessage returns a promise, so the bridge core is the same script on
// every platform.
constexpr std::string_view k_transport_script = R"JS((() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || Object.prototype.hasOwnProperty.call(window, 'webkit')) return;
  const post = webview.postMessage.bind(webview);
  const stringify = JSON.stringify;
  const Promise_ = Promise;
  const pending = new Map();
  const take = Map.prototype.get.bind(pending);
  const forget = Map.prototype.delete.bind(pending);
  const keep = Map.prototype.set.bind(pending);
  let next = 1;
  webview.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || data.kind !== 'answer') return;
    const entry = take(data.id);
    if (!entry) return;
    forget(data.id);
    if (Object.prototype.hasOwnProperty.call(data, 'error')) entry.reject(data.error);
    else entry.resolve(data.value);
  });
  const orvane = Object.freeze({
    postMessage(message) {
      // Throws for values that JSON cannot carry (cyclic, BigInt), as the
      // copy of a message does on other platforms.
      const text = stringify(message);
      const id = next++;
      return new Promise_((resolve, reject) => {
        keep(id, { resolve, reject });
        post(id + ' ' + text);
      });
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ orvane }) }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

// Test builds: how the console forwarder reaches the host; its texts share
// the web message channel with the bridge under a prefix of their own.
constexpr std::string_view k_console_sender =
    "(() => { const webview = window.chrome && window.chrome.webview; if (!webview) return null; "
    "const post = webview.postMessage.bind(webview); return (text) => post('console ' + text); })()";

constexpr std::string_view k_console_prefix = "console ";

// Runs the message loop until done() holds; WebView2's completion handlers
// arrive through it. False when the loop was asked to quit meanwhile.
template <typename Done>
bool pump_until(Done done) {
    MSG message{};
    while (!done()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

HICON icon_from_rgba(const std::vector<std::uint8_t>& rgba, int side) {
    if (side <= 0 || rgba.size() != static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4U) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = side;
    header.bV5Height = -side;  // top-down rows, as stored
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),  // NOLINT
                                     DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {  // RGBA to BGRA
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(side, side, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(color);
    DeleteObject(mask);
    return icon;
}

// The window's pixels per inch: its monitor's (96 at 100 %). Windows before
// 10 1607 lack GetDpiForWindow; they get the system's value.
// The effective DPI of a monitor (96 where the system cannot tell).
UINT dpi_of_monitor(HMONITOR monitor) {
    using DpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // GetProcAddress hands out untyped entry points; shcore.dll is a system library.
    static const auto dpi_for_monitor =
        reinterpret_cast<DpiForMonitorFn>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
            reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"shcore.dll"), "GetDpiForMonitor")));
    UINT x = 0;
    UINT y = 0;
    constexpr int k_effective_dpi = 0;  // MDT_EFFECTIVE_DPI
    if (dpi_for_monitor != nullptr && SUCCEEDED(dpi_for_monitor(monitor, k_effective_dpi, &x, &y)) && x != 0) {
        return x;
    }
    return USER_DEFAULT_SCREEN_DPI;
}

Rect rect_of(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC /*dc*/, LPRECT /*rect*/, LPARAM data) {
    auto* list = reinterpret_cast<std::vector<Monitor>*>(data);  // NOLINT(performance-no-int-to-ptr)
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(monitor, &info) == FALSE) return TRUE;
    list->push_back(Monitor{to_utf8(info.szDevice), rect_of(info.rcMonitor), rect_of(info.rcWork),
                            static_cast<double>(dpi_of_monitor(monitor)) / USER_DEFAULT_SCREEN_DPI,
                            (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    return TRUE;
}

UINT dpi_of(HWND window) {
    using DpiForWindowFn = UINT(WINAPI*)(HWND);
    // GetProcAddress hands out untyped entry points.
    static const auto dpi_for_window =
        reinterpret_cast<DpiForWindowFn>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (dpi_for_window != nullptr && window != nullptr) {
        if (const UINT dpi = dpi_for_window(window); dpi != 0) return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// Windows 11 outlines a frame with a one-pixel border and rounds its corners;
// around the transparent overlay both would draw the edge of an invisible
// rectangle. Systems that do not know these attributes refuse them, which
// leaves the window as it was.
void drop_frame_outline(HWND window) {
    constexpr DWORD k_window_corner_preference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
    constexpr DWORD k_border_color = 34;              // DWMWA_BORDER_COLOR
    constexpr DWORD k_do_not_round = 1;               // DWMWCP_DONOTROUND
    constexpr COLORREF k_color_none = 0xFFFFFFFE;     // DWMWA_COLOR_NONE
    DwmSetWindowAttribute(window, k_window_corner_preference, &k_do_not_round, sizeof(k_do_not_round));
    DwmSetWindowAttribute(window, k_border_color, &k_color_none, sizeof(k_color_none));
}

bool primary_button_down() {
    const int button = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
    return (GetAsyncKeyState(button) & 0x8000) != 0;
}

}  // namespace

Result<void> register_window_class() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    // Double presses come as such (WM_LBUTTONDBLCLK), which the webview
    // takes as the second press of a series: a word selected, the header's
    // double press that maximises.
    window_class.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    window_class.lpfnWndProc = &Win32Window::window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);  // NOLINT
    // Black under the extended frame is see-through: where the page paints
    // nothing, the desktop or the game shows.
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    window_class.hIcon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(k_app_icon),
                                                       IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    window_class.lpszClassName = k_window_class;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return make_error("platform", "the window class could not be registered");
    }
    return {};
}

void Win32Window::assert_main_thread() const {
    assert(m_platform.on_main_thread() && "the window is used only on the event-loop thread");
}

Win32Window::Win32Window(Win32Platform& platform, const WindowConfig& config, WebviewSetup setup)
    : m_platform(platform), m_config(config), m_setup(std::move(setup)), m_resizable(config.resizable) {}

Result<std::unique_ptr<Win32Window>> Win32Window::create(Win32Platform& platform, const WindowConfig& config,
                                                         WebviewSetup setup) {
    std::unique_ptr<Win32Window> window(new Win32Window(platform, config, std::move(setup)));
    if (auto built = window->build_window(); !built) return built.error();
    if (platform.webview_enabled()) {
        if (auto made = window->build_webview(); !made) return made.error();
    }
    if (config.visible) {
        // Started by the player (from the shell, the foreground process), the
        // program may take the foreground; if not, the taskbar button flashes.
        ShowWindow(window->m_window, config.focus ? SW_SHOW : SW_SHOWNA);
        if (config.focus) (void)window->set_focus();
    }
    return window;
}

Win32Window::~Win32Window() {
    m_alive.reset();
    if (m_controller) m_controller->Close();
    if (m_window != nullptr) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
        m_window = nullptr;
        m_platform.window_destroyed();
    }
    if (m_small_icon != nullptr) DestroyIcon(m_small_icon);
}

Result<void> Win32Window::build_window() {
    const auto title = to_wide(m_config.title).value_or(L"orvane-overlay");
    // The thick frame gives the system shadow, edge resizing and snapping; its
    // visible part is removed in WM_NCCALCSIZE.
    DWORD style = WS_POPUP | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (m_resizable) style |= WS_MAXIMIZEBOX;
    DWORD ex_style = m_config.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
    if (m_config.always_on_top) ex_style |= WS_EX_TOPMOST;

    // Made on the primary monitor, then sized for that monitor's scale: the
    // configured sizes are the page's CSS pixels on every monitor.
    m_window = CreateWindowExW(ex_style, k_window_class, title.c_str(), style, 0, 0, m_config.width, m_config.height,
                               nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (m_window == nullptr) {
        return make_error("platform", "the window could not be created (error " + std::to_string(GetLastError()) + ")");
    }
    m_dpi = dpi_of(m_window);
    const int width = physical(m_config.width) + 2 * band();
    const int height = physical(m_config.height) + 2 * band();
    UINT placing = SWP_NOZORDER | SWP_NOACTIVATE;
    int x = 0;
    int y = 0;
    if (m_config.center) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY), &monitor);
        const RECT& work = monitor.rcWork;
        x = work.left + (work.right - work.left - width) / 2;
        y = work.top + (work.bottom - work.top - height) / 2;
    } else {
        placing |= SWP_NOMOVE;
    }
    SetWindowPos(m_window, nullptr, x, y, width, height, placing);
    drop_frame_outline(m_window);
    if (m_config.transparent || m_config.shadow) {
        // The whole window as frame: DWM draws the shadow and leaves black see-through.
        const MARGINS margins{-1, -1, -1, -1};
        DwmExtendFrameIntoClientArea(m_window, &margins);
    }
    m_small_icon = icon_from_rgba(m_setup.icon_rgba, m_setup.icon_size);
    if (m_small_icon != nullptr) {
        SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_small_icon));  // NOLINT
    }
    SetWindowPos(m_window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    return {};
}

Result<void> Win32Window::build_webview() {
    const auto scheme = to_wide(m_setup.scheme);
    if (!scheme || scheme->empty() || !m_setup.serve) {
        return make_error("platform", "the webview needs a page scheme and a way to serve it");
    }
    // The completion handlers write only to this state, which they share:
    // the wait for them ends early when the loop is asked to quit, and they
    // may still run after this frame is gone.
    struct Creation {
        bool done = false;
        HRESULT outcome = S_OK;
        ComPtr<ICoreWebView2Environment> environment;
        ComPtr<ICoreWebView2CompositionController> controller;
    };
    // The runtime paints a new controller in its own default colour, white,
    // until a colour set through the API takes effect, which Microsoft names
    // a known issue: a white flash over the game at every start and after a
    // lost browser. The colour this variable gives is a controller's colour
    // from its first frame; the runtime reads it when it starts, so it is
    // set before every environment.
    if (m_config.transparent) SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"00000000");
    auto creation = std::make_shared<Creation>();
    const HRESULT started = m_platform.webview2().create_environment(
        m_platform.user_data_folder(), *scheme, to_wide(m_setup.origin).value_or(L""),
        make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [creation](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                creation->outcome = result;
                if (SUCCEEDED(result)) creation->environment = ComPtr<ICoreWebView2Environment>::share(environment);
                creation->done = true;
                return S_OK;
            })
            .get());
    if (FAILED(started) || !pump_until([&] { return creation->done; }) || FAILED(creation->outcome) ||
        !creation->environment) {
        return make_error("platform", "the WebView2 environment could not be created (" +
                                          hresult_text(FAILED(started) ? started : creation->outcome) + ")");
    }
    m_environment = creation->environment;

    // Visual hosting: the webview draws into the window's own
    // DirectComposition tree and the pointer input comes to the window,
    // which hands it on (win32_visual.hpp says why).
    auto environment3 = m_environment.query<ICoreWebView2Environment3>(IID_ICoreWebView2Environment3);
    if (!environment3) return make_error("webview_runtime", k_missing_runtime_text);
    if (auto made = m_visual.create(m_window); !made) return made.error();
    creation->done = false;
    const HRESULT controller_started = environment3->CreateCoreWebView2CompositionController(
        m_window, make_handler<ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler>(
                      IID_ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler,
                      [creation](HRESULT result, ICoreWebView2CompositionController* controller) -> HRESULT {
                          creation->outcome = result;
                          if (SUCCEEDED(result)) {
                              creation->controller = ComPtr<ICoreWebView2CompositionController>::share(controller);
                          }
                          creation->done = true;
                          return S_OK;
                      })
                      .get());
    const bool created = SUCCEEDED(controller_started) && pump_until([&] { return creation->done; });
    m_composition = creation->controller;
    m_controller = m_composition.query<ICoreWebView2Controller>(IID_ICoreWebView2Controller);
    const HRESULT outcome = creation->outcome;
    if (!created || FAILED(outcome) || !m_controller) {
        return make_error("platform", "the webview could not be created (" +
                                          hresult_text(FAILED(controller_started) ? controller_started : outcome) +
                                          ")");
    }
    // Hidden until the page has loaded: neither the runtime's empty
    // document nor a page still being built shows over the game.
    m_page_loading = true;
    m_webview_shown.reset();
    m_webview_hidden = IsIconic(m_window) != FALSE;
    update_webview_visibility();
    if (const HRESULT connected = m_composition->put_RootVisualTarget(m_visual.visual());
        FAILED(connected) || FAILED(m_visual.commit())) {
        return make_error("platform", "the webview could not be shown in the window (" + hresult_text(connected) + ")");
    }
    if (FAILED(m_controller->get_CoreWebView2(m_view.put())) || !m_view) {
        return make_error("platform", "the webview could not be created");
    }
    if (auto configured = configure_webview(); !configured) return configured.error();
    layout();
    const auto start = to_wide(m_setup.start_url);
    if (!start || FAILED(m_view->Navigate(start->c_str()))) {
        return make_error("platform", "the webview could not load " + m_setup.start_url);
    }
    return {};
}

Result<void> Win32Window::configure_webview() {
    if (m_config.transparent) {
        // Also through the API, which keeps the colour for every later
        // document; refused, the page would lie on a white rectangle.
        const auto controller2 = m_controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
        const HRESULT set =
            controller2 ? controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0}) : E_NOINTERFACE;
        if (FAILED(set)) {
            return make_error("platform", "the webview's background could not be made see-through (" +
                                              hresult_text(set) + ")");
        }
    }
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(m_view->get_Settings(settings.put())) || !settings) {
        return make_error("platform", "the webview's settings could not be read");
    }
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(m_setup.devtools ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(m_config.zoom_hotkeys_enabled ? TRUE : FALSE);
    // No default context menu (it offers Save as and Print).
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    // After a crash of the page's renderer the runtime would put its own
    // error page in the page's place, over the game, until the reload; the
    // webview is hidden meanwhile, and what shows when it comes back is the page.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    // The browser's own keys would reload (typed text lost), print, find or
    // go back; editing keys (copy, paste, undo, select all) are not among them.
    if (auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
        settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    if (auto settings5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
        settings5->put_IsPinchZoomEnabled(m_config.zoom_hotkeys_enabled ? TRUE : FALSE);
    }

    if (auto added = add_startup_script(std::string(k_transport_script)); !added) return added.error();
    if (m_setup.forward_console) {
        if (auto added = add_startup_script(console_forwarder_script(k_console_sender)); !added) return added.error();
    }
    for (const auto& script : m_setup.startup_scripts) {
        if (auto added = add_startup_script(script); !added) return added.error();
    }

    const auto filter = to_wide(m_setup.scheme + "://*");
    if (!filter || FAILED(m_view->AddWebResourceRequestedFilter(filter->c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL))) {
        return make_error("platform", "the page scheme could not be attached to the webview");
    }
    add_event_handlers();
    return {};
}

Result<void> Win32Window::add_startup_script(const std::string& source) {
    // WebView2 runs these in every frame of every page; only the top frame of
    // a page of the page origin gets them, so no frame or foreign page ever
    // sees the bridge's token.
    const std::string origin_literal = Json(m_setup.origin + "/").dump(-1, ' ', true);
    const std::string guarded = "if (window === window.top && String(location.href).startsWith(" + origin_literal +
                                ")) {\n" + source + "\n}\n";
    const auto wide = to_wide(guarded);
    if (!wide) return make_error("platform", "a start-up script is not valid UTF-8");
    // Shared with the completion handler, which may run after this frame is gone.
    struct Added {
        bool done = false;
        HRESULT outcome = S_OK;
    };
    auto added = std::make_shared<Added>();
    const HRESULT started = m_view->AddScriptToExecuteOnDocumentCreated(
        wide->c_str(), make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                           IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                           [added](HRESULT result, LPCWSTR /*id*/) -> HRESULT {
                               added->outcome = result;
                               added->done = true;
                               return S_OK;
                           })
                           .get());
    // Waited for, so that the first page never loads without them.
    if (FAILED(started) || !pump_until([&] { return added->done; }) || FAILED(added->outcome)) {
        return make_error("platform", "a start-up script could not be added to the webview");
    }
    return {};
}

void Win32Window::add_event_handlers() {
    EventRegistrationToken token{};
    m_view->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                on_message_received(args);
                return S_OK;
            })
            .get(),
        &token);
    m_view->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                on_resource_requested(args);
                return S_OK;
            })
            .get(),
        &token);
    // Only pages of the page origin may run in the view; frames may also be
    // blank documents that a page of ours builds itself.
    m_view->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                on_navigation_starting(args);
                return S_OK;
            })
            .get(),
        &token);
    m_view->add_FrameNavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                CoTaskString uri;
                args->get_Uri(uri.put());
                if (!allowed_address(uri.text != nullptr ? to_utf8(uri.text) : "", true)) args->put_Cancel(TRUE);
                return S_OK;
            })
            .get(),
        &token);
    // The application has one window; links that ask for another open nothing.
    m_view->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                args->put_Handled(TRUE);
                return S_OK;
            })
            .get(),
        &token);
    m_view->add_ContentLoading(
        make_handler<ICoreWebView2ContentLoadingEventHandler>(
            IID_ICoreWebView2ContentLoadingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) -> HRESULT {
                on_content_loading(args);
                return S_OK;
            })
            .get(),
        &token);
    m_view->add_NavigationCompleted(
        make_handler<ICoreWebView2NavigationCompletedEventHandler>(
            IID_ICoreWebView2NavigationCompletedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                on_navigation_completed(args);
                return S_OK;
            })
            .get(),
        &token);
    // From here on the start-up scripts have run and can take channel
    // messages, if the document is one the host let in.
    if (auto view2 = m_view.query<ICoreWebView2_2>(IID_ICoreWebView2_2)) {
        view2->add_DOMContentLoaded(
            make_handler<ICoreWebView2DOMContentLoadedEventHandler>(
                IID_ICoreWebView2DOMContentLoadedEventHandler,
                [this](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs* args) -> HRESULT {
                    UINT64 id = 0;
                    if (FAILED(args->get_NavigationId(&id)) || id == 0 || id != m_document_navigation) return S_OK;
                    m_page_ready = true;
                    auto pending = std::exchange(m_pending_deliveries, {});
                    for (const auto& script : pending) deliver(script);
                    return S_OK;
                })
                .get(),
            &token);
    }
    // The pointer's shape over the page is the page's.
    m_composition->add_CursorChanged(
        make_handler<ICoreWebView2CursorChangedEventHandler>(
            IID_ICoreWebView2CursorChangedEventHandler,
            [this](ICoreWebView2CompositionController*, IUnknown*) -> HRESULT {
                // Only while the pointer is over the page.
                if (m_pointer_tracked) (void)set_page_cursor(MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
                return S_OK;
            })
            .get(),
        &token);
    // Zoom controls are off: whatever zoomed the page, it goes back to its own size.
    if (!m_config.zoom_hotkeys_enabled) {
        m_controller->add_ZoomFactorChanged(
            make_handler<ICoreWebView2ZoomFactorChangedEventHandler>(
                IID_ICoreWebView2ZoomFactorChangedEventHandler,
                [](ICoreWebView2Controller* controller, IUnknown*) -> HRESULT {
                    double factor = 1.0;
                    if (SUCCEEDED(controller->get_ZoomFactor(&factor)) && factor != 1.0) controller->put_ZoomFactor(1.0);
                    return S_OK;
                })
                .get(),
            &token);
    }
    // Only the page's own renderer or the whole browser take the page down.
    // Other processes (GPU, utilities, a frame's renderer) come back by
    // themselves with the page still running, and "unresponsive" is advice
    // while a game holds the processor: the page and its hotkeys stay.
    m_view->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                    page_lost(false, "it crashed");
                } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                    page_lost(true, "the browser process exited");
                }
                return S_OK;
            })
            .get(),
        &token);
    // With the focus in the page, Alt+F4 does not reach the window: it
    // closes here, as the window's own would. Browser keys are off in the
    // settings; editing keys pass.
    m_controller->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_KEY_EVENT_KIND kind{};
                UINT key = 0;
                if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return S_OK;
                if (kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN && key == VK_F4) {
                    args->put_Handled(TRUE);
                    close();
                }
                return S_OK;
            })
            .get(),
        &token);
}

// --- Navigations ------------------------------------------------------------
//
// Navigations overlap: a second one may start before the first has ended,
// and one that ends in an error may bring no document in (Microsoft's
// navigation-events guide). So each is tracked by its id, from its start to
// its document or its end, and only a document that came in through a
// navigation the host let start is the page: the runtime's own documents
// (an error page) never get the bridge's answers or deliveries.

void Win32Window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    CoTaskString uri;
    args->get_Uri(uri.put());
    if (!allowed_address(uri.text != nullptr ? to_utf8(uri.text) : "", false)) {
        args->put_Cancel(TRUE);
        return;
    }
    UINT64 id = 0;
    args->get_NavigationId(&id);
    // A redirect starts again under the same id.
    if (std::find(m_navigations.begin(), m_navigations.end(), id) == m_navigations.end()) m_navigations.push_back(id);
    // The page is on its way out: what it still sends is not answered, and
    // no answer may reach the page that follows.
    ++m_page_generation;
}

void Win32Window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
    UINT64 id = 0;
    BOOL error_page = FALSE;
    args->get_NavigationId(&id);
    args->get_IsErrorPage(&error_page);
    // A new document replaces the old one: channels of the old page are gone.
    leave_document();
    const auto ours = std::find(m_navigations.begin(), m_navigations.end(), id);
    if (ours == m_navigations.end() || error_page != FALSE) {
        m_document_navigation = 0;
        return;
    }
    // Navigations started before this one can no longer bring theirs in.
    m_navigations.erase(m_navigations.begin(), ours + 1);
    m_document_navigation = id;
}

void Win32Window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    args->get_NavigationId(&id);
    const auto found = std::find(m_navigations.begin(), m_navigations.end(), id);
    const bool ours = found != m_navigations.end() || (id != 0 && id == m_document_navigation);
    if (found != m_navigations.end()) m_navigations.erase(found);
    // The page has loaded (or its load has ended, which leaves an empty,
    // see-through document): the webview may show again.
    if (ours && m_page_loading && !page_replacing()) {
        m_page_loading = false;
        update_webview_visibility();
    }
}

void Win32Window::leave_document() {
    ++m_page_generation;
    m_page_ready = false;
    m_pending_deliveries.clear();
    if (m_setup.on_page_changed) m_setup.on_page_changed();
}

void Win32Window::update_webview_visibility() {
    if (!m_controller) return;
    const bool shown = !m_webview_hidden && !m_page_loading;
    if (m_webview_shown == shown) return;
    m_webview_shown = shown;
    m_controller->put_IsVisible(shown ? TRUE : FALSE);
    // The focus that came to the window while the webview was hidden goes on to it.
    if (shown && GetFocus() == m_window) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void Win32Window::page_lost(bool browser_gone, const char* reason) {
    ++m_page_generation;
    m_page_ready = false;
    m_pending_deliveries.clear();
    m_navigations.clear();
    m_document_navigation = 0;
    // Nothing shows in the page's place until the reload has loaded.
    m_page_loading = true;
    update_webview_visibility();
    m_recreate_webview = m_recreate_webview || browser_gone;
    if (!m_setup.on_page_crashed) {
        if (browser_gone) close();
        return;
    }
    // The core gives back what the page held (its hotkeys, its channels) and
    // says how long to wait, or that it gives up and ends the run.
    const auto delay = m_setup.on_page_crashed(reason);
    if (!delay || m_window == nullptr) return;
    SetTimer(m_window, k_reload_timer, static_cast<UINT>(delay->count()), nullptr);
}

void Win32Window::reload_page() {
    KillTimer(m_window, k_reload_timer);
    if (!m_recreate_webview) {
        if (const auto start = to_wide(m_setup.start_url); start && m_view) m_view->Navigate(start->c_str());
        return;
    }
    // The browser is gone with everything it made: a new environment and
    // webview, within the same budget of crashes.
    m_recreate_webview = false;
    if (m_controller) m_controller->Close();
    m_view.reset();
    m_controller.reset();
    m_composition.reset();
    m_environment.reset();
    if (auto made = build_webview(); !made) {
        std::fprintf(stderr, "%s\n", made.error().message.c_str());
        std::fflush(stderr);
        page_lost(true, "the webview could not be created again");
    }
}

bool Win32Window::allowed_address(const std::string& url, bool frame) const {
    if (in_origin(url, m_setup.origin)) return true;
    return frame && (url == "about:blank" || url == "about:srcdoc");
}

void Win32Window::on_message_received(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoTaskString source;
    CoTaskString text;
    args->get_Source(source.put());
    // Requests are text; anything else is not ours and has no number to answer.
    if (FAILED(args->TryGetWebMessageAsString(text.put())) || text.text == nullptr) return;
    const std::string message = to_utf8(text.text);
    const std::string page = source.text != nullptr ? to_utf8(source.text) : "";

    if (message.starts_with(k_console_prefix)) {
        if (m_setup.forward_console && in_origin(page, m_setup.origin)) {
            std::fprintf(stderr, "[page] %s\n", message.c_str() + k_console_prefix.size());
            std::fflush(stderr);
        }
        return;
    }
    const auto envelope = read_envelope(message);
    if (!envelope || !m_setup.on_request || page_replacing()) return;

    std::weak_ptr<bool> alive = m_alive;
    const std::uint64_t generation = m_page_generation;
    Reply reply([this, alive, generation, id = envelope->id](Result<Json> result) {
        // Replies may be finished off the main thread; WebView2 is only
        // touched on it.
        run_on_main([this, alive, generation, id, result = std::move(result)]() {
            if (alive.expired() || generation != m_page_generation || !m_view) return;
            const auto answer = to_wide(answer_json(id, result));
            if (answer) m_view->PostWebMessageAsJson(answer->c_str());
        });
    });
    try {
        // The page's address decides the origin check of the core.
        m_setup.on_request(envelope->request, page, std::move(reply));
    } catch (...) {
        // Nothing may unwind into WebView2; the reply, dropped unanswered on
        // the way out, has rejected the request.
    }
}

void Win32Window::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoTaskString uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) return;
    const std::string address = uri.text != nullptr ? to_utf8(uri.text) : "";
    SchemeResponse response;
    if (!in_origin(address, m_setup.origin)) {
        response = SchemeResponse{"", "text/plain", 404};
    } else {
        try {
            response = m_setup.serve(address);
        } catch (const std::exception& error) {
            response = SchemeResponse{error.what(), "text/plain", 500};
        }
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(response.body.data());  // NOLINT
    auto stream = ComPtr<IStream>::adopt(SHCreateMemStream(bytes, static_cast<UINT>(response.body.size())));
    const std::wstring reason = response.status == 200 ? L"OK" : response.status == 404 ? L"Not Found" : L"Error";
    const std::wstring headers = L"Content-Type: " + to_wide(response.mime).value_or(L"application/octet-stream");
    ComPtr<ICoreWebView2WebResourceResponse> reply;
    if (SUCCEEDED(m_environment->CreateWebResourceResponse(stream.get(), response.status, reason.c_str(),
                                                           headers.c_str(), reply.put()))) {
        args->put_Response(reply.get());
    }
}

// --- Layout and the frame ---------------------------------------------------

int Win32Window::physical(int logical) const {
    return MulDiv(logical, static_cast<int>(m_dpi), USER_DEFAULT_SCREEN_DPI);
}

int Win32Window::band() const {
    return is_maximized() ? 0 : physical(k_resize_band);
}

RECT Win32Window::page_rect() const {
    RECT client{};
    if (m_window != nullptr) GetClientRect(m_window, &client);
    const int inset = band();
    return RECT{client.left + inset, client.top + inset, client.right - inset, client.bottom - inset};
}

void Win32Window::layout() {
    const RECT page = page_rect();
    if (!m_controller || page.right < page.left || page.bottom < page.top) return;
    // The visual places the page in the window; the bounds, in the same
    // client pixels, size it and tell the runtime where it lies.
    m_visual.place(POINT{page.left, page.top});
    m_controller->put_Bounds(page);
}

LRESULT Win32Window::hit_test(LPARAM lparam) const {
    if (!m_resizable || is_maximized()) return HTCLIENT;
    POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    RECT frame{};
    GetWindowRect(m_window, &frame);
    const int edge = band();
    const bool left = point.x < frame.left + edge;
    const bool right = point.x >= frame.right - edge;
    const bool top = point.y < frame.top + edge;
    const bool bottom = point.y >= frame.bottom - edge;
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    return HTCLIENT;
}

LRESULT CALLBACK Win32Window::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);  // NOLINT
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        self->m_window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));  // NOLINT
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));  // NOLINT
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (forward_pointer(message, wparam, lparam)) return 0;
    switch (message) {
        case WM_NCCALCSIZE:
            if (wparam == TRUE) {
                // No visible frame: the client area is the whole window. A
                // maximised window would reach past the monitor by its frame,
                // so it is held to the monitor's work area.
                auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);  // NOLINT
                if (IsZoomed(m_window) != FALSE) {
                    MONITORINFO monitor{};
                    monitor.cbSize = sizeof(monitor);
                    if (GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST), &monitor) != FALSE) {
                        params->rgrc[0] = monitor.rcWork;
                    }
                }
                return 0;
            }
            break;
        case WM_NCHITTEST:
            return hit_test(lparam);
        case WM_NCACTIVATE:
            // Keeps DWM from drawing a frame of its own on activation changes.
            return DefWindowProcW(m_window, message, wparam, -1);
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);  // NOLINT
            // In the monitor's pixels, from the logical sizes: the same page
            // size on every monitor.
            if (m_resizable) {
                const int edges = 2 * physical(k_resize_band);
                info->ptMinTrackSize =
                    POINT{physical(m_config.min_width) + edges, physical(m_config.min_height) + edges};
            } else {
                const auto dpi = static_cast<int>(m_dpi);
                const auto locked_dpi = static_cast<int>(m_locked_dpi);
                info->ptMinTrackSize =
                    POINT{MulDiv(m_locked_size.cx, dpi, locked_dpi), MulDiv(m_locked_size.cy, dpi, locked_dpi)};
                info->ptMaxTrackSize = info->ptMinTrackSize;
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // Moved onto a monitor of another scale: the system's suggested
            // rectangle keeps the logical size and the pointer's hold on the window.
            m_dpi = HIWORD(wparam);
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);  // NOLINT
            SetWindowPos(m_window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SYSCOMMAND:
            if (!m_resizable && ((wparam & 0xFFF0) == SC_MAXIMIZE || (wparam & 0xFFF0) == SC_SIZE)) return 0;
            if (m_move_loop && (wparam & 0xFFF0) == SC_MAXIMIZE) return 0;
            break;
        case WM_SIZE:
            // A minimised window has no page area: the webview is hidden
            // rather than given an inverted rectangle.
            if (m_controller) {
                m_webview_hidden = wparam == SIZE_MINIMIZED;
                update_webview_visibility();
                if (!m_webview_hidden) layout();
            }
            if (m_bounds_listener) SetTimer(m_window, k_bounds_timer, k_bounds_settle_ms, nullptr);
            return 0;
        case WM_SETCURSOR:
            if (set_page_cursor(lparam)) return TRUE;
            break;
        case WM_MOVE:
            if (m_controller) m_controller->NotifyParentWindowPositionChanged();
            if (m_bounds_listener) SetTimer(m_window, k_bounds_timer, k_bounds_settle_ms, nullptr);
            return 0;
        case WM_ACTIVATE:
            // The window that had the focus before (the game), for handing it back.
            if (LOWORD(wparam) != WA_INACTIVE) note_previous_foreground(reinterpret_cast<HWND>(lparam));  // NOLINT
            break;
        case WM_SETFOCUS:
            // The window takes the focus on activation (the default handling
            // of WM_ACTIVATE) and passes it to the page, so that keys reach it.
            if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_ENTERSIZEMOVE:
            // The system's move loop snaps a window dropped at a screen edge
            // to half or all of the screen: a screen-sized, see-through,
            // topmost window would take the game's clicks. While it runs the
            // window cannot be maximised and a move keeps the size.
            m_move_loop = true;
            // Dragging a maximised window restores it: that size change stays.
            m_sizing = IsZoomed(m_window) != FALSE;
            m_loop_maximizable = (GetWindowLongPtrW(m_window, GWL_STYLE) & WS_MAXIMIZEBOX) != 0;
            if (m_loop_maximizable) {
                SetWindowLongPtrW(m_window, GWL_STYLE, GetWindowLongPtrW(m_window, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_MAXIMIZEBOX));
            }
            break;
        case WM_SIZING:
            m_sizing = true;
            break;
        case WM_WINDOWPOSCHANGING:
            if (m_move_loop && !m_sizing) {
                reinterpret_cast<WINDOWPOS*>(lparam)->flags |= SWP_NOSIZE;  // NOLINT
            }
            break;
        case WM_EXITSIZEMOVE:
            m_move_loop = false;
            if (m_loop_maximizable && m_resizable) {
                SetWindowLongPtrW(m_window, GWL_STYLE, GetWindowLongPtrW(m_window, GWL_STYLE) | WS_MAXIMIZEBOX);
            }
            break;
        case WM_TIMER:
            if (wparam == k_drag_timer) {
                poll_drag();
                return 0;
            }
            if (wparam == k_reload_timer) {
                reload_page();
                return 0;
            }
            if (wparam == k_bounds_timer) {
                KillTimer(m_window, k_bounds_timer);
                if (m_bounds_listener) m_bounds_listener();
                return 0;
            }
            break;
        case WM_CLOSE:
            // No confirmation and no veto.
            DestroyWindow(m_window);
            return 0;
        case WM_DESTROY:
            destroyed();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(m_window, message, wparam, lparam);
}

void Win32Window::destroyed() {
    // Pending replies now only drop their requests.
    m_alive.reset();
    m_pending_deliveries.clear();
    if (m_controller) m_controller->Close();
    m_view.reset();
    m_controller.reset();
    m_composition.reset();
    m_visual.reset();
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    m_window = nullptr;
    m_platform.window_destroyed();
}

// --- Window operations ------------------------------------------------------

void Win32Window::show() {
    assert_main_thread();
    if (m_window == nullptr) return;
    // Windows keeps the position, size and maximised state of a hidden
    // window. Showing alone never takes the keyboard from the game: only
    // right after the player's hotkey press does the window come to the
    // front as well, on that press, one round trip before the page asks for
    // the focus (the sooner the better: the player's next input elsewhere
    // ends the right). Glance mode never comes forward.
    ShowWindow(m_window, SW_SHOWNA);
    const auto now = HotkeyPress::Clock::now();
    if (!m_click_through && m_platform.last_hotkey_press().fresh(now) && GetForegroundWindow() != m_window) {
        bring_forward("show");
    }
}

void Win32Window::hide() {
    assert_main_thread();
    if (m_window == nullptr) return;
    m_drag_from.reset();
    // A hotkey press that hid the window is used up.
    m_platform.last_hotkey_press().spend();
    ShowWindow(m_window, SW_HIDE);
}

Result<void> Win32Window::set_focus() {
    assert_main_thread();
    if (m_window == nullptr) return make_error("platform", "The window is closed");
    if (IsWindowVisible(m_window) == FALSE) show();
    // Glance mode never takes the focus: the window is only shown (and
    // restored when minimised).
    if (m_click_through) {
        if (IsIconic(m_window) != FALSE) ShowWindow(m_window, SW_SHOWNOACTIVATE);
        return {};
    }
    if (IsIconic(m_window) != FALSE) ShowWindow(m_window, SW_RESTORE);
    const bool forward = GetForegroundWindow() == m_window || bring_forward("set_focus");
    m_platform.last_hotkey_press().spend();
    if (!forward) {
        return make_error("platform",
                          "Windows kept another window in front (its foreground lock): the overlay is shown without "
                          "the keyboard, and its taskbar button flashes until it is clicked");
    }
    SetFocus(m_window);
    if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return {};
}

// Windows gives the foreground to the process that received the player's
// last input (a press of its hotkey, a click on it), and refuses it
// otherwise, e.g. while the game holds the foreground lock; refused, the
// taskbar button flashes until the player brings the window forward. The
// focus itself follows through WM_ACTIVATE and WM_SETFOCUS.
bool Win32Window::bring_forward(std::string_view asker) {
    note_previous_foreground(GetForegroundWindow());
    const auto& options = m_platform.options();
    const bool granted =
        !options.refuse_foreground && SetForegroundWindow(m_window) != FALSE && GetForegroundWindow() == m_window;
    if (options.on_foreground_request) options.on_foreground_request(asker, granted);
    if (!granted) {
        FLASHWINFO flash{};
        flash.cbSize = sizeof(flash);
        flash.hwnd = m_window;
        flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
        FlashWindowEx(&flash);
    }
    return granted;
}

void Win32Window::close() {
    assert_main_thread();
    if (m_window == nullptr || m_close_pending) return;
    // The request usually comes from inside the webview's own message
    // handler; destroying the view there would pull it from under WebView2.
    m_close_pending = true;
    PostMessageW(m_window, WM_CLOSE, 0, 0);
}

void Win32Window::set_resizable(bool resizable) {
    assert_main_thread();
    if (m_window == nullptr) return;
    if (!resizable) {
        // With its monitor's DPI, so that the lock holds the same page size
        // on a monitor of another scale.
        RECT frame{};
        GetWindowRect(m_window, &frame);
        m_locked_size = SIZE{frame.right - frame.left, frame.bottom - frame.top};
        m_locked_dpi = m_dpi;
    }
    m_resizable = resizable;
    // Without the maximise box neither the system menu nor snapping to the
    // top of the screen can maximise the window.
    auto style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_STYLE));
    style = resizable ? (style | WS_MAXIMIZEBOX) : (style & ~static_cast<DWORD>(WS_MAXIMIZEBOX));
    SetWindowLongPtrW(m_window, GWL_STYLE, static_cast<LONG_PTR>(style));
    SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

Result<void> Win32Window::start_dragging() {
    assert_main_thread();
    if (m_window == nullptr) return make_error("platform", "The window is closed");
    if (!primary_button_down()) {
        return make_error("platform", "start_dragging needs the primary mouse button held down on the window");
    }
    // The move itself begins once the pointer leaves the press's spot with
    // the button still down (poll_drag). A move begun at once would take the
    // button's release, and the second press of a double press, which asks
    // to maximise, would not reach the page as one.
    POINT cursor{};
    GetCursorPos(&cursor);
    m_drag_from = cursor;
    SetTimer(m_window, k_drag_timer, k_drag_poll_ms, nullptr);
    return {};
}

void Win32Window::poll_drag() {
    if (!m_drag_from || m_window == nullptr || !primary_button_down()) {
        m_drag_from.reset();
        if (m_window != nullptr) KillTimer(m_window, k_drag_timer);
        return;
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    if (std::abs(cursor.x - m_drag_from->x) < GetSystemMetrics(SM_CXDRAG) &&
        std::abs(cursor.y - m_drag_from->y) < GetSystemMetrics(SM_CYDRAG)) {
        return;
    }
    KillTimer(m_window, k_drag_timer);
    const POINT from = *m_drag_from;
    m_drag_from.reset();
    // The system's move loop, as if the press had been on a title bar.
    ReleaseCapture();
    SendMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(from.x, from.y));
}

void Win32Window::toggle_maximize() {
    assert_main_thread();
    if (m_window == nullptr || !m_resizable) return;
    ShowWindow(m_window, IsZoomed(m_window) != FALSE ? SW_RESTORE : SW_MAXIMIZE);
}

// --- Queries ----------------------------------------------------------------

bool Win32Window::is_visible() const { return m_window != nullptr && IsWindowVisible(m_window) != FALSE; }

bool Win32Window::is_focused() const { return m_window != nullptr && GetForegroundWindow() == m_window; }

bool Win32Window::is_maximized() const { return m_window != nullptr && IsZoomed(m_window) != FALSE; }

bool Win32Window::is_minimized() const { return m_window != nullptr && IsIconic(m_window) != FALSE; }

bool Win32Window::is_always_on_top() const {
    return m_window != nullptr && (GetWindowLongPtrW(m_window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

// Sizes and positions are in the monitor's pixels, like the system's own;
// scale_factor() turns them into the page's CSS pixels.
Size Win32Window::inner_size() const {
    const RECT page = page_rect();
    return {page.right - page.left, page.bottom - page.top};
}

Size Win32Window::outer_size() const {
    RECT frame{};
    if (m_window != nullptr) GetWindowRect(m_window, &frame);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

Position Win32Window::inner_position() const {
    POINT origin{band(), band()};
    if (m_window != nullptr) ClientToScreen(m_window, &origin);
    return {origin.x, origin.y};
}

Position Win32Window::outer_position() const {
    RECT frame{};
    if (m_window != nullptr) GetWindowRect(m_window, &frame);
    return {frame.left, frame.top};
}

std::vector<Monitor> Win32Window::monitors() const {
    std::vector<Monitor> list;
    EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&list));  // NOLINT
    return list;
}

void Win32Window::set_outer_bounds(Rect bounds) {
    assert_main_thread();
    if (m_window == nullptr) return;
    if (IsZoomed(m_window) != FALSE && IsWindowVisible(m_window) != FALSE) ShowWindow(m_window, SW_RESTORE);
    // A locked size holds the new one from now on (WM_GETMINMAXINFO).
    if (!m_resizable) {
        m_locked_size = SIZE{bounds.width, bounds.height};
        m_locked_dpi = m_dpi;
    }
    // Hidden, the window stays hidden and shows there.
    SetWindowPos(m_window, nullptr, bounds.x, bounds.y, bounds.width, bounds.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::set_bounds_listener(std::function<void()> listener) {
    assert_main_thread();
    m_bounds_listener = std::move(listener);
    if (!m_bounds_listener && m_window != nullptr) KillTimer(m_window, k_bounds_timer);
}

std::string Win32Window::title() const {
    if (m_window == nullptr) return m_config.title;
    wchar_t text[256] = {};
    const int length = GetWindowTextW(m_window, text, 256);
    return to_utf8(std::wstring_view(text, static_cast<std::size_t>(length)));
}

// --- Host to page -----------------------------------------------------------

void Win32Window::send_channel_message(std::uint32_t channel_id, const Json& message) {
    deliver(channel_delivery_script(channel_id, message));
}

void Win32Window::release_memory(std::function<void(Result<Json>)> done) {
    // Nothing to ask of WebView2: its engine counts the page's elements in its
    // own collections, so they are collected as the page drops them (the same
    // pages stay flat in Chromium over an evening of lines).
    done(Json{{"collected", false}, {"reason", "the webview collects the page's elements itself"}});
}

void Win32Window::deliver(const std::string& script) {
    assert_main_thread();
    if (!m_view) return;
    if (!m_page_ready) {
        m_pending_deliveries.push_back(script);
        return;
    }
    if (const auto wide = to_wide(script)) m_view->ExecuteScript(wide->c_str(), nullptr);
}

}  // namespace orvane::platform::win32

// A stand-in for the WebView2 runtime, for the checks under Wine (which has
// none). Built as WebView2Loader.dll into a test folder of its own, beside a
// copy of the overlay's program, never beside the shipped one.
//
// It exports the two loader entry points the host resolves and implements,
// in plain COM, the part of the WebView2 interfaces the host uses. There is
// no browser: it records what the host asks for (settings, start-up scripts,
// scheme registration, bounds, focus, visuals, pointer input, messages and
// scripts sent to the page) and lets a test play the page over a loopback
// TCP connection, one JSON object per line each way:
//   test -> stand-in   {"id": n, "cmd": "...", ...}   (commands, below)
//   stand-in -> test   {"reply": n, ...}             (one per command)
//                      {"event": "...", ...}         (whenever the host acts)
// The port comes from ORVANE_STANDIN_PORT; ORVANE_STANDIN_VERSION sets the
// runtime version it reports (default: a current one).
//
// A model of what Microsoft documents the real runtime does, not of what the
// host expects. The rules it plays, each with its source (the SDK's
// WebView2.idl, which the reference pages on learn.microsoft.com are made
// from, and the concept guides under learn.microsoft.com/microsoft-edge/webview2/):
// - Default background (ICoreWebView2Controller2::DefaultBackgroundColor):
//   white unless the environment variable WEBVIEW2_DEFAULT_BACKGROUND_COLOR,
//   read when the environment is created, says otherwise ("a hex value that
//   can optionally prepend a 0x ... any hex value fewer than 8 digits will
//   assume a prepended 00"); only alpha 0 and 255 are accepted by the API,
//   others are E_INVALIDARG; and "setting the color by API can still leave
//   the app with a white flicker before the DefaultBackgroundColor takes
//   effect. Setting the color via environment variable solves this issue."
//   When a colour set by API takes effect the reference does not say; here a
//   controller shows the colour it was created with until its first document
//   is shown. A new controller is visible (the IsVisible reference names no
//   default; a webview shows without the property being set, and the harsher
//   case is the one worth playing). What the player would see of a
//   controller that shows no page (its background, or the error page) while
//   it and its window are visible is recorded as a sighting.
// - Render-process exit (process-related events guide): "The content in
//   impacted frames (main or subframe) is replaced with an error page";
//   IsBuiltInErrorPageEnabled (default TRUE) "is used to disable built in
//   error page for navigation failure and render process failure. When
//   disabled, a blank page is displayed". The error page comes in as a
//   document of its own (ContentLoading with IsErrorPage, then
//   NavigationCompleted that failed) that no NavigationStarting announced,
//   and before ProcessFailed is raised. Other process kinds leave the page;
//   a browser-process exit takes the environment, controller and view with it.
// - Custom schemes (ICoreWebView2CustomSchemeRegistration): "The origin of
//   any request (requests that have the Origin header) to the custom scheme
//   URI needs to be in this list ... POST requests always contain an Origin
//   header, therefore AllowedOrigins must be set for even for same origin
//   POST requests"; patterns match with '*' (0 or more characters) and '?'
//   (0 or 1). A refused request never raises WebResourceRequested.
// - Navigations (navigation-events guide): each carries a NavigationId;
//   "Navigation events with different instances of NavigationId event may
//   overlap": the second's NavigationStarting comes before the first's
//   NavigationCompleted, and "In error cases, there may or may not be a
//   ContentLoading event". The "overlap" command plays both.
// - Visual hosting (ICoreWebView2Environment3::
//   CreateCoreWebView2CompositionController, ICoreWebView2CompositionController):
//   nothing of the webview is drawn until RootVisualTarget holds a visual of
//   the host's tree; pointer input comes only through SendMouseInput ("Point
//   is expected to be in the client coordinate space of the WebView"); keys
//   follow the focus, which here a zero-sized child window holds. Whether the
//   visual is the committed root of a tree on the host's window, the
//   stand-in DirectComposition (dcomp_standin.cpp) says.
// What it cannot show: drawing, the timing of the real runtime's events, and
// anything Microsoft does not document.
//
// The interfaces are written against the SDK's C declarations: every method
// starts as "not implemented" and the ones the host calls are filled in, so
// that the stand-in stays as small as what the host uses.

#define CINTERFACE
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <WebView2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// --- Text ---------------------------------------------------------------------

std::string utf8(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed - 1 : 0), '\0');
    if (needed > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), needed, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), needed);
    return out;
}

LPWSTR co_copy(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

HRESULT copy_out(const std::string& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = co_copy(wide(text));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::string base64(const std::string& bytes) {
    static const char* const k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0U;
        const auto b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0U;
        out += k_alphabet[b0 >> 2];
        out += k_alphabet[((b0 & 3U) << 4) | (b1 >> 4)];
        out += i + 1 < bytes.size() ? k_alphabet[((b1 & 15U) << 2) | (b2 >> 6)] : '=';
        out += i + 2 < bytes.size() ? k_alphabet[b2 & 63U] : '=';
    }
    return out;
}

// Allowed origins: '*' matches 0 or more characters, '?' 0 or 1.
bool origin_match(const std::string& pattern, std::size_t p, const std::string& text, std::size_t t) {
    if (p == pattern.size()) return t == text.size();
    if (pattern[p] == '*') {
        for (std::size_t skip = t; skip <= text.size(); ++skip) {
            if (origin_match(pattern, p + 1, text, skip)) return true;
        }
        return false;
    }
    if (pattern[p] == '?') {
        return origin_match(pattern, p + 1, text, t) || (t < text.size() && origin_match(pattern, p + 1, text, t + 1));
    }
    return t < text.size() && pattern[p] == text[t] && origin_match(pattern, p + 1, text, t + 1);
}

// "scheme://host[:port]" of an address ("" when it has none).
std::string origin_of(const std::string& uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) return {};
    const auto path = uri.find_first_of("/?#", scheme_end + 3);
    return uri.substr(0, path);
}

// "orvane://*" style filters: '*' matches any run of characters.
bool glob_match(const std::string& pattern, const std::string& text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string::npos;
    std::size_t mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// --- COM objects ----------------------------------------------------------------

// Every object of the stand-in: its interface pointer is the object itself
// (the vtable comes first), one vtable serves an interface and all the older
// versions it extends.
struct Object {
    const void* vtbl = nullptr;
    std::atomic<ULONG> refs{1};
    std::vector<const IID*> iids;
    void (*destroy)(Object*) = nullptr;
};

HRESULT STDMETHODCALLTYPE object_query(Object* self, REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : self->iids) known = known || IsEqualIID(riid, *iid);
    if (!known) return E_NOINTERFACE;
    ++self->refs;
    *out = self;
    return S_OK;
}

ULONG STDMETHODCALLTYPE object_add_ref(Object* self) { return ++self->refs; }

ULONG STDMETHODCALLTYPE object_release(Object* self) {
    const ULONG left = --self->refs;
    if (left == 0) self->destroy(self);
    return left;
}

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// A vtable whose every method answers E_NOTIMPL, with IUnknown's in place.
// (On x64 every method uses the same calling convention, and the caller
// cleans up, so one function can stand in for any of them.)
template <typename Vtbl>
Vtbl* new_vtbl() {
    auto* table = new Vtbl;  // lives as long as the process
    auto** slots = reinterpret_cast<void**>(table);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
    slots[0] = reinterpret_cast<void*>(&object_query);
    slots[1] = reinterpret_cast<void*>(&object_add_ref);
    slots[2] = reinterpret_cast<void*>(&object_release);
    return table;
}

template <typename T>
T* make_object(const void* vtbl, std::initializer_list<const IID*> iids) {
    auto* object = new T();
    object->vtbl = vtbl;
    object->iids = iids;
    object->destroy = [](Object* gone) { delete static_cast<T*>(gone); };
    return object;
}

template <typename T, typename Interface>
T* self_of(Interface* iface) {
    return static_cast<T*>(reinterpret_cast<Object*>(iface));
}

template <typename Interface>
Interface* as(Object* object) {
    return reinterpret_cast<Interface*>(object);
}

void add_ref(void* unknown) {
    if (unknown != nullptr) static_cast<IUnknown*>(unknown)->lpVtbl->AddRef(static_cast<IUnknown*>(unknown));
}

void release(void* unknown) {
    if (unknown != nullptr) static_cast<IUnknown*>(unknown)->lpVtbl->Release(static_cast<IUnknown*>(unknown));
}

// The handlers of one event, in the order they were added.
class Handlers {
public:
    Handlers() = default;
    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;
    ~Handlers() {
        for (auto& entry : m_list) release(entry.second);
    }

    HRESULT add(void* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        static std::int64_t next = 0;
        add_ref(handler);
        token->value = ++next;
        m_list.emplace_back(token->value, handler);
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        for (auto it = m_list.begin(); it != m_list.end(); ++it) {
            if (it->first == token.value) {
                release(it->second);
                m_list.erase(it);
                break;
            }
        }
        return S_OK;
    }
    // Calls Invoke of every handler; a handler may add or remove handlers.
    template <typename Handler, typename... Args>
    int raise(Args... args) {
        std::vector<void*> now;
        for (auto& entry : m_list) {
            add_ref(entry.second);
            now.push_back(entry.second);
        }
        for (void* handler : now) {
            auto* typed = static_cast<Handler*>(handler);
            typed->lpVtbl->Invoke(typed, args...);
            release(handler);
        }
        return static_cast<int>(now.size());
    }
    [[nodiscard]] std::size_t size() const { return m_list.size(); }

private:
    std::vector<std::pair<std::int64_t, void*>> m_list;
};

// --- The test's connection and the UI thread's task queue -------------------------

struct Runtime;
Runtime& runtime();

constexpr UINT k_run_tasks = WM_APP + 7;

struct Runtime {
    SOCKET socket = INVALID_SOCKET;
    std::mutex send_mutex;
    HWND tasks_window = nullptr;
    std::mutex task_mutex;
    std::deque<std::function<void()>> tasks;

    int environments = 0;
    int controllers = 0;
    std::string user_data_folder;
    Json schemes = Json::array();
    std::string target_version;
    struct Controller* controller = nullptr;  // the newest one (a reference held)
    // What the player would have seen of a controller that showed no page.
    Json sightings = Json::array();

    void send(const Json& message) {
        if (socket == INVALID_SOCKET) return;
        const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        const std::lock_guard lock(send_mutex);
        std::size_t sent = 0;
        while (sent < line.size()) {
            const int n = ::send(socket, line.data() + sent, static_cast<int>(line.size() - sent), 0);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void event(const std::string& name, Json fields = Json::object()) {
        fields["event"] = name;
        send(fields);
    }
    // Runs work later on the UI thread, as the runtime's completions do.
    void post(std::function<void()> work) {
        {
            const std::lock_guard lock(task_mutex);
            tasks.push_back(std::move(work));
        }
        PostMessageW(tasks_window, k_run_tasks, 0, 0);
    }
    void run_tasks() {
        for (;;) {
            std::function<void()> work;
            {
                const std::lock_guard lock(task_mutex);
                if (tasks.empty()) return;
                work = std::move(tasks.front());
                tasks.pop_front();
            }
            work();
        }
    }
};

Runtime& runtime() {
    static Runtime* instance = new Runtime;  // lives as long as the process
    return *instance;
}

void handle_command(const Json& command);

LRESULT CALLBACK tasks_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == k_run_tasks) {
        runtime().run_tasks();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void read_commands(SOCKET socket) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const int n = recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            Json command = Json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (command.is_object()) runtime().post([command = std::move(command)] { handle_command(command); });
        }
    }
}

// On the UI thread, at the host's first call: the task window and the
// connection to the test.
void start() {
    Runtime& rt = runtime();
    if (rt.tasks_window != nullptr) return;
    WNDCLASSW tasks_class{};
    tasks_class.lpfnWndProc = &tasks_proc;
    tasks_class.hInstance = GetModuleHandleW(nullptr);
    tasks_class.lpszClassName = L"OrvaneWebView2StandinTasks";
    RegisterClassW(&tasks_class);
    rt.tasks_window = CreateWindowExW(0, tasks_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);

    const char* port = std::getenv("ORVANE_STANDIN_PORT");
    if (port == nullptr || *port == '\0') return;
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(socket);
        return;
    }
    rt.socket = socket;
    std::thread(read_commands, socket).detach();
    rt.event("loaded", {{"pid", GetCurrentProcessId()}});
}

// --- Event arguments ------------------------------------------------------------

struct WebMessageArgs : Object {
    std::string source;
    std::string text;
};

struct ResourceRequest : Object {
    std::string uri;
    std::string method = "GET";
};

struct Response : Object {
    IStream* content = nullptr;
    int status = 0;
    std::string reason;
    std::string headers;
    ~Response() { release(content); }
};

struct ResourceRequestedArgs : Object {
    ResourceRequest* request = nullptr;
    Response* response = nullptr;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
    ~ResourceRequestedArgs() {
        release(request);
        release(response);
    }
};

struct NavigationArgs : Object {
    std::string uri;
    bool user = false;
    bool cancel = false;
    std::uint64_t id = 0;
};

struct NewWindowArgs : Object {
    std::string uri;
    bool handled = false;
    void* new_window = nullptr;
    ~NewWindowArgs() { release(new_window); }
};

struct NavigationIdArgs : Object {
    std::uint64_t id = 0;
    bool error_page = false;  // ContentLoading: the document is the runtime's error page
    bool success = true;      // NavigationCompleted
};

struct ProcessFailedArgs : Object {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};

struct KeyArgs : Object {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    bool handled = false;
};

struct Frame;
struct FrameCreatedArgs : Object {
    Frame* frame = nullptr;
    ~FrameCreatedArgs() { release(frame); }
};

const ICoreWebView2WebMessageReceivedEventArgsVtbl* web_message_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        t->get_Source = [](auto* s, LPWSTR* out) { return copy_out(self_of<WebMessageArgs>(s)->source, out); };
        t->get_WebMessageAsJson = [](auto* s, LPWSTR* out) {
            return copy_out(Json(self_of<WebMessageArgs>(s)->text).dump(), out);
        };
        t->TryGetWebMessageAsString = [](auto* s, LPWSTR* out) { return copy_out(self_of<WebMessageArgs>(s)->text, out); };
        return t;
    }();
    return table;
}

const ICoreWebView2WebResourceResponseVtbl* response_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2WebResourceResponseVtbl>();
        t->get_Content = [](auto* s, IStream** out) -> HRESULT {
            *out = self_of<Response>(s)->content;
            add_ref(*out);
            return S_OK;
        };
        t->put_Content = [](auto* s, IStream* content) -> HRESULT {
            add_ref(content);
            release(std::exchange(self_of<Response>(s)->content, content));
            return S_OK;
        };
        t->get_StatusCode = [](auto* s, int* out) -> HRESULT {
            *out = self_of<Response>(s)->status;
            return S_OK;
        };
        t->put_StatusCode = [](auto* s, int status) -> HRESULT {
            self_of<Response>(s)->status = status;
            return S_OK;
        };
        t->get_ReasonPhrase = [](auto* s, LPWSTR* out) { return copy_out(self_of<Response>(s)->reason, out); };
        t->put_ReasonPhrase = [](auto* s, LPCWSTR reason) -> HRESULT {
            self_of<Response>(s)->reason = utf8(reason);
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_requested_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        t->get_Request = [](auto* s, ICoreWebView2WebResourceRequest** out) -> HRESULT {
            *out = as<ICoreWebView2WebResourceRequest>(self_of<ResourceRequestedArgs>(s)->request);
            add_ref(*out);
            return S_OK;
        };
        t->get_Response = [](auto* s, ICoreWebView2WebResourceResponse** out) -> HRESULT {
            *out = as<ICoreWebView2WebResourceResponse>(self_of<ResourceRequestedArgs>(s)->response);
            add_ref(*out);
            return S_OK;
        };
        t->put_Response = [](auto* s, ICoreWebView2WebResourceResponse* response) -> HRESULT {
            add_ref(response);
            release(std::exchange(self_of<ResourceRequestedArgs>(s)->response, reinterpret_cast<Response*>(response)));
            return S_OK;
        };
        t->get_ResourceContext = [](auto* s, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
            *out = self_of<ResourceRequestedArgs>(s)->context;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2WebResourceRequestVtbl* request_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2WebResourceRequestVtbl>();
        t->get_Uri = [](auto* s, LPWSTR* out) { return copy_out(self_of<ResourceRequest>(s)->uri, out); };
        t->get_Method = [](auto* s, LPWSTR* out) { return copy_out(self_of<ResourceRequest>(s)->method, out); };
        return t;
    }();
    return table;
}

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2NavigationStartingEventArgsVtbl>();
        t->get_Uri = [](auto* s, LPWSTR* out) { return copy_out(self_of<NavigationArgs>(s)->uri, out); };
        t->get_IsUserInitiated = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<NavigationArgs>(s)->user ? TRUE : FALSE;
            return S_OK;
        };
        t->get_IsRedirected = [](auto*, BOOL* out) -> HRESULT {
            *out = FALSE;
            return S_OK;
        };
        t->get_Cancel = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<NavigationArgs>(s)->cancel ? TRUE : FALSE;
            return S_OK;
        };
        t->put_Cancel = [](auto* s, BOOL cancel) -> HRESULT {
            self_of<NavigationArgs>(s)->cancel = cancel != FALSE;
            return S_OK;
        };
        t->get_NavigationId = [](auto* s, UINT64* out) -> HRESULT {
            *out = self_of<NavigationArgs>(s)->id;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
        t->get_Uri = [](auto* s, LPWSTR* out) { return copy_out(self_of<NewWindowArgs>(s)->uri, out); };
        t->put_Handled = [](auto* s, BOOL handled) -> HRESULT {
            self_of<NewWindowArgs>(s)->handled = handled != FALSE;
            return S_OK;
        };
        t->get_Handled = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<NewWindowArgs>(s)->handled ? TRUE : FALSE;
            return S_OK;
        };
        t->put_NewWindow = [](auto* s, ICoreWebView2* view) -> HRESULT {
            add_ref(view);
            release(std::exchange(self_of<NewWindowArgs>(s)->new_window, view));
            return S_OK;
        };
        t->get_IsUserInitiated = [](auto*, BOOL* out) -> HRESULT {
            *out = TRUE;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2ContentLoadingEventArgsVtbl* content_loading_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2ContentLoadingEventArgsVtbl>();
        t->get_IsErrorPage = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<NavigationIdArgs>(s)->error_page ? TRUE : FALSE;
            return S_OK;
        };
        t->get_NavigationId = [](auto* s, UINT64* out) -> HRESULT {
            *out = self_of<NavigationIdArgs>(s)->id;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2DOMContentLoadedEventArgsVtbl* dom_loaded_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2DOMContentLoadedEventArgsVtbl>();
        t->get_NavigationId = [](auto* s, UINT64* out) -> HRESULT {
            *out = self_of<NavigationIdArgs>(s)->id;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2NavigationCompletedEventArgsVtbl* completed_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2NavigationCompletedEventArgsVtbl>();
        t->get_IsSuccess = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<NavigationIdArgs>(s)->success ? TRUE : FALSE;
            return S_OK;
        };
        t->get_WebErrorStatus = [](auto* s, COREWEBVIEW2_WEB_ERROR_STATUS* out) -> HRESULT {
            *out = self_of<NavigationIdArgs>(s)->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                                         : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
            return S_OK;
        };
        t->get_NavigationId = [](auto* s, UINT64* out) -> HRESULT {
            *out = self_of<NavigationIdArgs>(s)->id;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* process_failed_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2ProcessFailedEventArgsVtbl>();
        t->get_ProcessFailedKind = [](auto* s, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
            *out = self_of<ProcessFailedArgs>(s)->kind;
            return S_OK;
        };
        return t;
    }();
    return table;
}

const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* key_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2AcceleratorKeyPressedEventArgsVtbl>();
        t->get_KeyEventKind = [](auto* s, COREWEBVIEW2_KEY_EVENT_KIND* out) -> HRESULT {
            *out = self_of<KeyArgs>(s)->kind;
            return S_OK;
        };
        t->get_VirtualKey = [](auto* s, UINT* out) -> HRESULT {
            *out = self_of<KeyArgs>(s)->key;
            return S_OK;
        };
        t->get_KeyEventLParam = [](auto* s, INT* out) -> HRESULT {
            const auto* args = self_of<KeyArgs>(s);
            const bool system = args->kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN ||
                                args->kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
            *out = 1 | (system ? (1 << 29) : 0);  // repeat count 1; bit 29: Alt held
            return S_OK;
        };
        t->get_PhysicalKeyStatus = [](auto* s, COREWEBVIEW2_PHYSICAL_KEY_STATUS* out) -> HRESULT {
            const auto* args = self_of<KeyArgs>(s);
            *out = COREWEBVIEW2_PHYSICAL_KEY_STATUS{};
            out->RepeatCount = 1;
            out->IsMenuKeyDown = args->kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN ||
                                 args->kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
            return S_OK;
        };
        t->get_Handled = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<KeyArgs>(s)->handled ? TRUE : FALSE;
            return S_OK;
        };
        t->put_Handled = [](auto* s, BOOL handled) -> HRESULT {
            self_of<KeyArgs>(s)->handled = handled != FALSE;
            return S_OK;
        };
        return t;
    }();
    return table;
}

// --- Settings -------------------------------------------------------------------

struct Settings : Object {
    // The runtime's defaults.
    Json values = {{"IsScriptEnabled", true},         {"IsWebMessageEnabled", true},
                   {"AreDefaultScriptDialogsEnabled", true}, {"IsStatusBarEnabled", true},
                   {"AreDevToolsEnabled", true},      {"AreDefaultContextMenusEnabled", true},
                   {"AreHostObjectsAllowed", true},   {"IsZoomControlEnabled", true},
                   {"IsBuiltInErrorPageEnabled", true}, {"AreBrowserAcceleratorKeysEnabled", true},
                   {"IsPasswordAutosaveEnabled", false}, {"IsGeneralAutofillEnabled", true},
                   {"IsPinchZoomEnabled", true}};
    [[nodiscard]] bool on(const char* name) const { return values.value(name, false); }
};

#define STANDIN_BOOL_SETTING(table, name)                                   \
    (table)->get_##name = [](auto* s, BOOL* out) -> HRESULT {               \
        *out = self_of<Settings>(s)->on(#name) ? TRUE : FALSE;              \
        return S_OK;                                                        \
    };                                                                      \
    (table)->put_##name = [](auto* s, BOOL value) -> HRESULT {              \
        self_of<Settings>(s)->values[#name] = value != FALSE;               \
        return S_OK;                                                        \
    }

const ICoreWebView2Settings5Vtbl* settings_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2Settings5Vtbl>();
        STANDIN_BOOL_SETTING(t, IsScriptEnabled);
        STANDIN_BOOL_SETTING(t, IsWebMessageEnabled);
        STANDIN_BOOL_SETTING(t, AreDefaultScriptDialogsEnabled);
        STANDIN_BOOL_SETTING(t, IsStatusBarEnabled);
        STANDIN_BOOL_SETTING(t, AreDevToolsEnabled);
        STANDIN_BOOL_SETTING(t, AreDefaultContextMenusEnabled);
        STANDIN_BOOL_SETTING(t, AreHostObjectsAllowed);
        STANDIN_BOOL_SETTING(t, IsZoomControlEnabled);
        STANDIN_BOOL_SETTING(t, IsBuiltInErrorPageEnabled);
        STANDIN_BOOL_SETTING(t, AreBrowserAcceleratorKeysEnabled);
        STANDIN_BOOL_SETTING(t, IsPasswordAutosaveEnabled);
        STANDIN_BOOL_SETTING(t, IsGeneralAutofillEnabled);
        STANDIN_BOOL_SETTING(t, IsPinchZoomEnabled);
        return t;
    }();
    return table;
}

// --- Frames ---------------------------------------------------------------------

struct Frame : Object {
    std::string name;
    std::string uri;
    Handlers web_message;
    Handlers destroyed;
};

const ICoreWebView2Frame2Vtbl* frame_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2Frame2Vtbl>();
        t->get_Name = [](auto* s, LPWSTR* out) { return copy_out(self_of<Frame>(s)->name, out); };
        t->add_Destroyed = [](auto* s, ICoreWebView2FrameDestroyedEventHandler* h, EventRegistrationToken* token) {
            return self_of<Frame>(s)->destroyed.add(h, token);
        };
        t->remove_Destroyed = [](auto* s, EventRegistrationToken token) { return self_of<Frame>(s)->destroyed.remove(token); };
        t->add_WebMessageReceived = [](auto* s, ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                                       EventRegistrationToken* token) { return self_of<Frame>(s)->web_message.add(h, token); };
        t->remove_WebMessageReceived = [](auto* s, EventRegistrationToken token) {
            return self_of<Frame>(s)->web_message.remove(token);
        };
        t->PostWebMessageAsJson = [](auto* s, LPCWSTR json) -> HRESULT {
            runtime().event("frame-webmessage", {{"frame", self_of<Frame>(s)->name}, {"json", utf8(json)}});
            return S_OK;
        };
        t->ExecuteScript = [](auto* s, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) -> HRESULT {
            runtime().event("frame-script", {{"frame", self_of<Frame>(s)->name}, {"script", utf8(script)}});
            return S_OK;
        };
        t->IsDestroyed = [](auto*, BOOL* out) -> HRESULT {
            *out = FALSE;
            return S_OK;
        };
        return t;
    }();
    return table;
}

// --- The webview ------------------------------------------------------------------

struct Controller;

struct View : Object {
    Controller* controller = nullptr;  // not owned: the controller owns the view
    Settings* settings = nullptr;
    bool gone = false;  // its browser process has exited
    // What the view shows: "none" (no document yet), "page", "error-page" or
    // "blank" (the renderer gone, without the error page).
    std::string content = "none";
    std::string source;
    std::uint64_t document = 0;     // counts documents shown
    std::uint64_t navigations = 0;  // counts navigations started
    std::string replacing;          // the address that is about to replace the page, if any
    int in_message_handler = 0;
    Json scripts = Json::array();
    Json filters = Json::array();
    std::vector<Frame*> frames;
    Handlers navigation_starting, frame_navigation_starting, content_loading, navigation_completed, web_message,
        resource_requested, new_window, process_failed, dom_content_loaded, frame_created;
    ~View() {
        release(settings);
        for (Frame* frame : frames) release(frame);
    }
};

// The composition controller's interface of a controller made for visual
// hosting: a second table inside the same object.
struct CompositionFace {
    const void* vtbl = nullptr;
    Controller* owner = nullptr;
};

struct Controller : Object {
    View* view = nullptr;
    HWND parent = nullptr;
    // Windowed: stands for the browser's window inside the host's. Visual
    // hosting: holds the keyboard focus only, with no area of its own.
    HWND child = nullptr;
    int number = 0;
    bool visual_hosting = false;
    CompositionFace face;
    IUnknown* root_visual = nullptr;
    HCURSOR cursor = nullptr;
    RECT bounds{};
    bool visible = true;  // a new controller is visible
    double zoom = 1.0;
    bool closed = false;
    Json bounds_log = Json::array();
    Json visibility_log = Json::array();
    Json initial_background;  // the colour it was created with
    Json background;          // set through the API
    bool shown_document = false;  // from its first document on, the API's colour is in effect
    int focus_moves = 0;
    Handlers zoom_changed, accelerator_key, got_focus, lost_focus, move_focus_requested, cursor_changed;
    ~Controller() {
        if (child != nullptr) DestroyWindow(child);
        release(root_visual);
        release(view);
    }
};

const Json k_white = {{"a", 255}, {"r", 255}, {"g", 255}, {"b", 255}};

// The colour the controller shows where there is no page.
Json shown_background(const Controller* c) {
    if (c->shown_document && c->background.is_object()) return c->background;
    return c->initial_background.is_object() ? c->initial_background : k_white;
}

// Records what the player sees of the controller at `moment` if it shows
// no page: its background or the error page.
void look(const Controller* c, const char* moment) {
    if (c->closed || !c->visible || c->view == nullptr || c->view->content == "page") return;
    if (c->parent == nullptr || IsWindowVisible(c->parent) == FALSE || IsIconic(c->parent) != FALSE) return;
    // With visual hosting nothing is drawn before the host connects a visual.
    if (c->visual_hosting && c->root_visual == nullptr) return;
    Json seen = {{"moment", moment}, {"controller", c->number}};
    if (c->view->content == "error-page") {
        seen["what"] = "error-page";
    } else {
        seen["what"] = "background";
        seen["colour"] = shown_background(c);
    }
    runtime().sightings.push_back(seen);
    runtime().event("sighting", seen);
}

ICoreWebView2* view_iface(View* view) { return as<ICoreWebView2>(view); }
ICoreWebView2Controller* controller_iface(Controller* controller) { return as<ICoreWebView2Controller>(controller); }

// Asks the host's scheme handler (or nobody: this runtime has no network).
// Whether a request to `uri` that carries the Origin header `origin` may go
// on: the origin must match one of the scheme registration's allowed origins.
bool origin_allowed(const std::string& uri, const std::string& origin) {
    const std::string scheme = uri.substr(0, uri.find(':'));
    for (const auto& registration : runtime().schemes) {
        if (registration["name"] != scheme) continue;
        for (const auto& allowed : registration["allowedOrigins"]) {
            if (origin_match(allowed.get<std::string>(), 0, origin, 0)) return true;
        }
        return false;
    }
    return true;  // not a registered scheme: the network's rules, not the registration's
}

// A request as the page makes it. `origin`: its Origin header, if it carries one.
Json fetch(View* view, const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, const std::string& method = "GET",
           const std::string& origin = {}) {
    if (!origin.empty() && !origin_allowed(uri, origin)) {
        return {{"uri", uri}, {"status", nullptr}, {"refused", "its origin " + origin + " is not an allowed origin"}};
    }
    bool filtered = false;
    for (const auto& filter : view->filters) filtered = filtered || glob_match(filter.get<std::string>(), uri);
    if (!filtered) return {{"uri", uri}, {"status", nullptr}, {"network", true}};
    auto* mutable_args = make_object<ResourceRequestedArgs>(resource_requested_vtbl(),
                                                            {&IID_ICoreWebView2WebResourceRequestedEventArgs});
    mutable_args->request = make_object<ResourceRequest>(request_vtbl(), {&IID_ICoreWebView2WebResourceRequest});
    mutable_args->request->uri = uri;
    mutable_args->request->method = method;
    mutable_args->context = context;
    view->resource_requested.raise<ICoreWebView2WebResourceRequestedEventHandler>(
        view_iface(view), as<ICoreWebView2WebResourceRequestedEventArgs>(mutable_args));
    Json result = {{"uri", uri}};
    if (Response* response = mutable_args->response) {
        std::string body;
        if (response->content != nullptr) {
            LARGE_INTEGER start{};
            response->content->lpVtbl->Seek(response->content, start, STREAM_SEEK_SET, nullptr);
            char chunk[65536];
            ULONG got = 0;
            while (SUCCEEDED(response->content->lpVtbl->Read(response->content, chunk, sizeof(chunk), &got)) && got > 0) {
                body.append(chunk, got);
            }
        }
        result["status"] = response->status;
        result["reason"] = response->reason;
        result["headers"] = response->headers;
        result["body"] = base64(body);
    } else {
        result["status"] = nullptr;
    }
    object_release(mutable_args);
    return result;
}

NavigationIdArgs* navigation_args(std::uint64_t id, const void* vtbl, const IID& iid) {
    auto* args = make_object<NavigationIdArgs>(vtbl, {&iid});
    args->id = id;
    return args;
}

template <typename Handler, typename Args>
void raise_args(Handlers& handlers, View* view, NavigationIdArgs* args) {
    handlers.raise<Handler>(view_iface(view), as<Args>(args));
    object_release(args);
}

// NavigationStarting of a top-document navigation; 0 when the host cancelled it.
std::uint64_t start_navigation(View* view, const std::string& uri, bool user) {
    auto* args = make_object<NavigationArgs>(navigation_vtbl(), {&IID_ICoreWebView2NavigationStartingEventArgs});
    args->uri = uri;
    args->user = user;
    args->id = ++view->navigations;
    view->navigation_starting.raise<ICoreWebView2NavigationStartingEventHandler>(
        view_iface(view), as<ICoreWebView2NavigationStartingEventArgs>(args));
    const bool cancelled = args->cancel;
    const std::uint64_t id = args->id;
    object_release(args);
    if (cancelled) runtime().event("navigation", {{"uri", uri}, {"cancelled", true}});
    return cancelled ? 0 : id;
}

// The navigation's document comes in: ContentLoading, the document's
// request, DOMContentLoaded.
Json commit_document(View* view, std::uint64_t id, const std::string& uri) {
    // Until now the controller showed no page.
    look(view->controller, "until the page came");
    view->source = uri;
    view->content = "page";
    view->controller->shown_document = true;
    ++view->document;
    for (Frame* frame : view->frames) release(frame);
    view->frames.clear();
    raise_args<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2ContentLoadingEventArgs>(
        view->content_loading, view, navigation_args(id, content_loading_vtbl(), IID_ICoreWebView2ContentLoadingEventArgs));
    Json document = fetch(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    runtime().event("navigation", {{"uri", uri},
                                   {"cancelled", false},
                                   {"document", view->document},
                                   {"status", document["status"]},
                                   {"scripts", view->scripts.size()}});
    raise_args<ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2DOMContentLoadedEventArgs>(
        view->dom_content_loaded, view, navigation_args(id, dom_loaded_vtbl(), IID_ICoreWebView2DOMContentLoadedEventArgs));
    return {{"cancelled", false}, {"document", view->document}, {"status", document["status"]}};
}

void complete_navigation(View* view, std::uint64_t id, bool success) {
    auto* args = navigation_args(id, completed_vtbl(), IID_ICoreWebView2NavigationCompletedEventArgs);
    args->success = success;
    raise_args<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
        view->navigation_completed, view, args);
}

// A navigation of the top document, as the browser runs it. `between` runs
// once the navigation has begun and before the new document replaces the
// old one.
Json navigate(View* view, const std::string& uri, bool user, const std::function<void()>& between = {}) {
    if (view->gone) return {{"error", "the browser process has exited"}};
    const std::uint64_t id = start_navigation(view, uri, user);
    if (id == 0) return {{"cancelled", true}};
    view->replacing = uri;
    if (between) between();
    view->replacing.clear();
    Json result = commit_document(view, id, uri);
    complete_navigation(view, id, true);
    return result;
}

// Two navigations that overlap, as the navigation-events guide orders them:
// the second starts before the first has ended, then the first ends, then
// the second runs its course. With `content_loading` the first one's
// document comes in before the second starts; without, the first ends
// without a document. `between` runs after the first has ended, while the
// second's document is on its way.
Json overlap(View* view, const std::string& first, const std::string& second, bool content_loading,
             const std::function<void()>& between) {
    if (view->gone) return {{"error", "the browser process has exited"}};
    const std::uint64_t first_id = start_navigation(view, first, true);
    if (first_id == 0) return {{"cancelled", "first"}};
    if (content_loading) commit_document(view, first_id, first);
    const std::uint64_t second_id = start_navigation(view, second, true);
    complete_navigation(view, first_id, content_loading);
    if (second_id == 0) return {{"cancelled", "second"}};
    view->replacing = second;
    if (between) between();
    view->replacing.clear();
    Json result = commit_document(view, second_id, second);
    complete_navigation(view, second_id, true);
    return result;
}

// The runtime's error page in place of the page: a document of its own
// that no NavigationStarting announced, and a failed navigation.
void show_error_page(View* view) {
    const std::uint64_t id = ++view->navigations;
    view->content = "error-page";
    ++view->document;
    auto* loading = navigation_args(id, content_loading_vtbl(), IID_ICoreWebView2ContentLoadingEventArgs);
    loading->error_page = true;
    raise_args<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2ContentLoadingEventArgs>(view->content_loading, view,
                                                                                              loading);
    runtime().event("error-page", {{"document", view->document}});
    look(view->controller, "error page");
    raise_args<ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2DOMContentLoadedEventArgs>(
        view->dom_content_loaded, view, navigation_args(id, dom_loaded_vtbl(), IID_ICoreWebView2DOMContentLoadedEventArgs));
    complete_navigation(view, id, false);
}

const ICoreWebView2_4Vtbl* view_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2_4Vtbl>();
        t->get_Settings = [](auto* s, ICoreWebView2Settings** out) -> HRESULT {
            *out = as<ICoreWebView2Settings>(self_of<View>(s)->settings);
            add_ref(*out);
            return S_OK;
        };
        t->get_Source = [](auto* s, LPWSTR* out) { return copy_out(self_of<View>(s)->source, out); };
        t->Navigate = [](auto* s, LPCWSTR uri) -> HRESULT {
            View* view = self_of<View>(s);
            if (view->gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            runtime().event("navigate", {{"uri", utf8(uri)}});
            object_add_ref(view);
            runtime().post([view, address = utf8(uri)] {
                navigate(view, address, false);
                object_release(view);
            });
            return S_OK;
        };
        t->Reload = [](auto* s) -> HRESULT {
            View* view = self_of<View>(s);
            runtime().event("reload", {{"uri", view->source}});
            object_add_ref(view);
            runtime().post([view] {
                navigate(view, view->source, false);
                object_release(view);
            });
            return S_OK;
        };
        t->AddScriptToExecuteOnDocumentCreated = [](auto* s, LPCWSTR script,
                                                     ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
            View* view = self_of<View>(s);
            const std::string id = std::to_string(view->scripts.size() + 1);
            view->scripts.push_back({{"id", id}, {"source", utf8(script)}, {"navigationsBefore", view->navigations}});
            add_ref(done);
            runtime().post([done, id] {
                if (done != nullptr) done->lpVtbl->Invoke(done, S_OK, wide(id).c_str());
                release(done);
            });
            return S_OK;
        };
        t->ExecuteScript = [](auto* s, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
            View* view = self_of<View>(s);
            if (view->gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            runtime().event("script", {{"script", utf8(script)}, {"document", view->document},
                                       {"replacing", !view->replacing.empty()}});
            add_ref(done);
            runtime().post([done] {
                if (done != nullptr) done->lpVtbl->Invoke(done, S_OK, L"null");
                release(done);
            });
            return S_OK;
        };
        t->PostWebMessageAsJson = [](auto* s, LPCWSTR json) -> HRESULT {
            View* view = self_of<View>(s);
            if (view->gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            runtime().event("webmessage", {{"json", Json::parse(utf8(json), nullptr, false)},
                                           {"document", view->document},
                                           {"replacing", !view->replacing.empty()},
                                           {"inHandler", view->in_message_handler > 0}});
            return S_OK;
        };
        t->OpenDevToolsWindow = [](auto*) -> HRESULT {
            runtime().event("devtools");
            return S_OK;
        };
        t->AddWebResourceRequestedFilter = [](auto* s, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
            self_of<View>(s)->filters.push_back(utf8(uri));
            return S_OK;
        };
#define STANDIN_VIEW_EVENT(name, member, handler)                                                   \
    t->add_##name = [](auto* s, handler* h, EventRegistrationToken* token) {                        \
        return self_of<View>(s)->member.add(h, token);                                              \
    };                                                                                              \
    t->remove_##name = [](auto* s, EventRegistrationToken token) { return self_of<View>(s)->member.remove(token); }
        STANDIN_VIEW_EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler);
        STANDIN_VIEW_EVENT(FrameNavigationStarting, frame_navigation_starting, ICoreWebView2NavigationStartingEventHandler);
        STANDIN_VIEW_EVENT(ContentLoading, content_loading, ICoreWebView2ContentLoadingEventHandler);
        STANDIN_VIEW_EVENT(NavigationCompleted, navigation_completed, ICoreWebView2NavigationCompletedEventHandler);
        STANDIN_VIEW_EVENT(WebMessageReceived, web_message, ICoreWebView2WebMessageReceivedEventHandler);
        STANDIN_VIEW_EVENT(WebResourceRequested, resource_requested, ICoreWebView2WebResourceRequestedEventHandler);
        STANDIN_VIEW_EVENT(NewWindowRequested, new_window, ICoreWebView2NewWindowRequestedEventHandler);
        STANDIN_VIEW_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler);
        STANDIN_VIEW_EVENT(DOMContentLoaded, dom_content_loaded, ICoreWebView2DOMContentLoadedEventHandler);
        STANDIN_VIEW_EVENT(FrameCreated, frame_created, ICoreWebView2FrameCreatedEventHandler);
#undef STANDIN_VIEW_EVENT
        return t;
    }();
    return table;
}

LRESULT CALLBACK child_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_child(HWND parent) {
    static const bool registered = [] {
        WNDCLASSW child_class{};
        child_class.lpfnWndProc = &child_proc;
        child_class.hInstance = GetModuleHandleW(nullptr);
        child_class.lpszClassName = L"OrvaneWebView2StandinView";
        return RegisterClassW(&child_class) != 0;
    }();
    (void)registered;
    return CreateWindowExW(0, L"OrvaneWebView2StandinView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

const ICoreWebView2Controller2Vtbl* controller_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2Controller2Vtbl>();
        t->get_IsVisible = [](auto* s, BOOL* out) -> HRESULT {
            *out = self_of<Controller>(s)->visible ? TRUE : FALSE;
            return S_OK;
        };
        t->put_IsVisible = [](auto* s, BOOL visible) -> HRESULT {
            Controller* c = self_of<Controller>(s);
            c->visible = visible != FALSE;
            c->visibility_log.push_back(c->visible);
            if (c->child != nullptr) ShowWindow(c->child, c->visible ? SW_SHOWNA : SW_HIDE);
            if (c->visible) look(c, "shown");
            return S_OK;
        };
        t->get_Bounds = [](auto* s, RECT* out) -> HRESULT {
            *out = self_of<Controller>(s)->bounds;
            return S_OK;
        };
        t->put_Bounds = [](auto* s, RECT bounds) -> HRESULT {
            Controller* c = self_of<Controller>(s);
            c->bounds = bounds;
            c->bounds_log.push_back({bounds.left, bounds.top, bounds.right, bounds.bottom});
            if (c->child != nullptr && !c->visual_hosting && bounds.right >= bounds.left && bounds.bottom >= bounds.top) {
                MoveWindow(c->child, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, FALSE);
            }
            return S_OK;
        };
        t->get_ZoomFactor = [](auto* s, double* out) -> HRESULT {
            *out = self_of<Controller>(s)->zoom;
            return S_OK;
        };
        t->put_ZoomFactor = [](auto* s, double factor) -> HRESULT {
            Controller* c = self_of<Controller>(s);
            if (c->zoom == factor) return S_OK;
            c->zoom = factor;
            c->zoom_changed.raise<ICoreWebView2ZoomFactorChangedEventHandler>(controller_iface(c), nullptr);
            return S_OK;
        };
        t->MoveFocus = [](auto* s, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
            Controller* c = self_of<Controller>(s);
            ++c->focus_moves;
            if (c->child != nullptr) SetFocus(c->child);
            return S_OK;
        };
        t->NotifyParentWindowPositionChanged = [](auto*) -> HRESULT { return S_OK; };
        t->get_ParentWindow = [](auto* s, HWND* out) -> HRESULT {
            *out = self_of<Controller>(s)->parent;
            return S_OK;
        };
        t->Close = [](auto* s) -> HRESULT {
            Controller* c = self_of<Controller>(s);
            if (c->closed) return S_OK;
            c->closed = true;
            if (c->child != nullptr) DestroyWindow(std::exchange(c->child, nullptr));
            runtime().event("controller-closed");
            return S_OK;
        };
        t->get_CoreWebView2 = [](auto* s, ICoreWebView2** out) -> HRESULT {
            *out = view_iface(self_of<Controller>(s)->view);
            add_ref(*out);
            return S_OK;
        };
        t->get_DefaultBackgroundColor = [](auto* s, COREWEBVIEW2_COLOR* out) -> HRESULT {
            const Controller* c = self_of<Controller>(s);
            const Json& b = c->background.is_object() ? c->background
                            : c->initial_background.is_object() ? c->initial_background
                                                                 : k_white;
            *out = COREWEBVIEW2_COLOR{b["a"], b["r"], b["g"], b["b"]};
            return S_OK;
        };
        t->put_DefaultBackgroundColor = [](auto* s, COREWEBVIEW2_COLOR color) -> HRESULT {
            if (color.A != 0 && color.A != 255) return E_INVALIDARG;
            self_of<Controller>(s)->background = {{"a", color.A}, {"r", color.R}, {"g", color.G}, {"b", color.B}};
            return S_OK;
        };
#define STANDIN_CONTROLLER_EVENT(name, member, handler)                                             \
    t->add_##name = [](auto* s, handler* h, EventRegistrationToken* token) {                        \
        return self_of<Controller>(s)->member.add(h, token);                                        \
    };                                                                                              \
    t->remove_##name = [](auto* s, EventRegistrationToken token) {                                  \
        return self_of<Controller>(s)->member.remove(token);                                        \
    }
        STANDIN_CONTROLLER_EVENT(ZoomFactorChanged, zoom_changed, ICoreWebView2ZoomFactorChangedEventHandler);
        STANDIN_CONTROLLER_EVENT(AcceleratorKeyPressed, accelerator_key, ICoreWebView2AcceleratorKeyPressedEventHandler);
        STANDIN_CONTROLLER_EVENT(GotFocus, got_focus, ICoreWebView2FocusChangedEventHandler);
        STANDIN_CONTROLLER_EVENT(LostFocus, lost_focus, ICoreWebView2FocusChangedEventHandler);
        STANDIN_CONTROLLER_EVENT(MoveFocusRequested, move_focus_requested, ICoreWebView2MoveFocusRequestedEventHandler);
#undef STANDIN_CONTROLLER_EVENT
        return t;
    }();
    return table;
}

const ICoreWebView2CompositionControllerVtbl* composition_vtbl();

HRESULT STDMETHODCALLTYPE controller_query(Controller* self, REFIID riid, void** out) {
    if (out != nullptr && self->visual_hosting && IsEqualIID(riid, IID_ICoreWebView2CompositionController)) {
        ++self->refs;
        *out = &self->face;
        return S_OK;
    }
    return object_query(self, riid, out);
}

Controller* make_controller(HWND parent, bool visual_hosting, const Json& initial_background) {
    static const ICoreWebView2Controller2Vtbl* table = [] {
        auto* t = new ICoreWebView2Controller2Vtbl(*controller_vtbl());
        t->QueryInterface = reinterpret_cast<decltype(t->QueryInterface)>(&controller_query);
        return t;
    }();
    auto* controller = make_object<Controller>(table, {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2});
    auto* view = make_object<View>(
        view_vtbl(), {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4});
    view->settings = make_object<Settings>(
        settings_vtbl(), {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                          &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5});
    view->controller = controller;
    controller->view = view;
    controller->parent = parent;
    controller->visual_hosting = visual_hosting;
    controller->face = CompositionFace{composition_vtbl(), controller};
    controller->initial_background = initial_background;
    controller->child = make_child(parent);
    return controller;
}

Controller* owner_of(ICoreWebView2CompositionController* face) {
    return reinterpret_cast<CompositionFace*>(face)->owner;
}

std::string hwnd_text(HWND window) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    return text;
}

// What the stand-in DirectComposition says of a visual the host handed over.
Json describe_visual(IUnknown* visual) {
    if (visual == nullptr) return nullptr;
    using DescribeFn = int (*)(IUnknown*, char*, int);
    HMODULE dcomp = GetModuleHandleW(L"dcomp.dll");
    auto describe = dcomp == nullptr ? nullptr
                                     : reinterpret_cast<DescribeFn>(
                                           reinterpret_cast<void*>(GetProcAddress(dcomp, "OrvaneStandinDescribeVisual")));
    if (describe == nullptr) return {{"known", false}, {"why", "the stand-in DirectComposition is not loaded"}};
    char text[512] = {};
    describe(visual, text, sizeof(text));
    return Json::parse(text, nullptr, false);
}

const ICoreWebView2CompositionControllerVtbl* composition_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2CompositionControllerVtbl>();
        t->QueryInterface = [](ICoreWebView2CompositionController* s, REFIID riid, void** out) -> HRESULT {
            return controller_query(owner_of(s), riid, out);
        };
        t->AddRef = [](ICoreWebView2CompositionController* s) -> ULONG { return object_add_ref(owner_of(s)); };
        t->Release = [](ICoreWebView2CompositionController* s) -> ULONG { return object_release(owner_of(s)); };
        t->get_RootVisualTarget = [](ICoreWebView2CompositionController* s, IUnknown** out) -> HRESULT {
            *out = owner_of(s)->root_visual;
            add_ref(*out);
            return S_OK;
        };
        t->put_RootVisualTarget = [](ICoreWebView2CompositionController* s, IUnknown* visual) -> HRESULT {
            Controller* c = owner_of(s);
            if (visual != nullptr && !describe_visual(visual).value("known", false)) return E_INVALIDARG;
            add_ref(visual);
            release(std::exchange(c->root_visual, visual));
            runtime().event("root-visual", {{"visual", describe_visual(visual)}});
            if (visual != nullptr) look(c, "connected");
            return S_OK;
        };
        t->SendMouseInput = [](ICoreWebView2CompositionController* s, COREWEBVIEW2_MOUSE_EVENT_KIND kind,
                               COREWEBVIEW2_MOUSE_EVENT_VIRTUAL_KEYS keys, UINT32 data, POINT point) -> HRESULT {
            Controller* c = owner_of(s);
            if (c->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            runtime().event("mouse", {{"kind", static_cast<int>(kind)}, {"keys", static_cast<int>(keys)},
                                      {"data", static_cast<std::int32_t>(data)}, {"x", point.x}, {"y", point.y}});
            return S_OK;
        };
        t->get_Cursor = [](ICoreWebView2CompositionController* s, HCURSOR* out) -> HRESULT {
            *out = owner_of(s)->cursor != nullptr ? owner_of(s)->cursor : LoadCursorW(nullptr, IDC_ARROW);
            return S_OK;
        };
        t->add_CursorChanged = [](ICoreWebView2CompositionController* s, ICoreWebView2CursorChangedEventHandler* h,
                                  EventRegistrationToken* token) { return owner_of(s)->cursor_changed.add(h, token); };
        t->remove_CursorChanged = [](ICoreWebView2CompositionController* s, EventRegistrationToken token) {
            return owner_of(s)->cursor_changed.remove(token);
        };
        return t;
    }();
    return table;
}

// --- The environment -------------------------------------------------------------

struct Environment : Object {
    bool gone = false;
    Json background;  // from WEBVIEW2_DEFAULT_BACKGROUND_COLOR when it was created
};

Environment* g_environment = nullptr;  // the newest one (a reference held)

// WEBVIEW2_DEFAULT_BACKGROUND_COLOR as the reference reads it: hex, an
// optional 0x, alpha in the first two of eight digits (fewer digits: alpha 0).
Json background_from_environment() {
    wchar_t value[64] = {};
    const DWORD length = GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", value, 64);
    if (length == 0 || length >= 64) return nullptr;
    std::string text = utf8(value);
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return nullptr;
    }
    const auto argb = static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
    return {{"a", argb >> 24}, {"r", (argb >> 16) & 255U}, {"g", (argb >> 8) & 255U}, {"b", argb & 255U}};
}

// A new controller, handed to `done` later on the UI thread as the runtime
// does; it is visible, in the environment's colour.
template <typename Handler, typename Interface>
HRESULT create_controller(Environment* environment, HWND parent, bool visual_hosting, Handler* done,
                          Interface* (*face)(Controller*)) {
    if (done == nullptr) return E_POINTER;
    if (environment->gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (visual_hosting && parent == HWND_MESSAGE) return E_INVALIDARG;
    add_ref(done);
    object_add_ref(environment);
    runtime().post([environment, parent, visual_hosting, done, face] {
        Runtime& rt = runtime();
        Controller* controller = make_controller(parent, visual_hosting, environment->background);
        object_release(environment);
        controller->number = ++rt.controllers;
        if (rt.controller != nullptr) object_release(rt.controller);
        object_add_ref(controller);
        rt.controller = controller;
        rt.event("controller", {{"count", rt.controllers}, {"hosting", visual_hosting ? "visual" : "windowed"}});
        // Its first frame, before the host has done anything with it.
        look(controller, "created");
        done->lpVtbl->Invoke(done, S_OK, face(controller));
        object_release(controller);
        release(done);
    });
    return S_OK;
}

const ICoreWebView2Environment3Vtbl* environment_vtbl() {
    static auto* table = [] {
        auto* t = new_vtbl<ICoreWebView2Environment3Vtbl>();
        t->CreateCoreWebView2Controller = [](auto* s, HWND parent,
                                             ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
            return create_controller(self_of<Environment>(s), parent, false, done, &controller_iface);
        };
        t->CreateCoreWebView2CompositionController =
            [](auto* s, HWND parent, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler* done) -> HRESULT {
            return create_controller(self_of<Environment>(s), parent, true, done,
                                     +[](Controller* c) { return reinterpret_cast<ICoreWebView2CompositionController*>(&c->face); });
        };
        t->CreateWebResourceResponse = [](auto*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                          ICoreWebView2WebResourceResponse** out) -> HRESULT {
            auto* response = make_object<Response>(response_vtbl(), {&IID_ICoreWebView2WebResourceResponse});
            add_ref(content);
            response->content = content;
            response->status = status;
            response->reason = utf8(reason);
            response->headers = utf8(headers);
            *out = as<ICoreWebView2WebResourceResponse>(response);
            return S_OK;
        };
        t->get_BrowserVersionString = [](auto*, LPWSTR* out) { return copy_out("120.0.2210.91", out); };
        return t;
    }();
    return table;
}

std::string reported_version() {
    const char* version = std::getenv("ORVANE_STANDIN_VERSION");
    return version != nullptr && *version != '\0' ? version : "120.0.2210.91";
}

// --- Commands from the test --------------------------------------------------------

View* current_view() {
    Controller* c = runtime().controller;
    return c != nullptr && !c->closed ? c->view : nullptr;
}

Json post_message(View* view, const Json& command) {
    auto* args = make_object<WebMessageArgs>(web_message_vtbl(), {&IID_ICoreWebView2WebMessageReceivedEventArgs});
    args->source = command.value("source", view->source);
    args->text = command.value("text", "");
    Json result;
    if (command.contains("frame")) {
        const std::string name = command["frame"].get<std::string>();
        Frame* target = nullptr;
        for (Frame* frame : view->frames) {
            if (frame->name == name) target = frame;
        }
        if (target == nullptr) {
            object_release(args);
            return {{"error", "no such frame"}};
        }
        args->source = target->uri;
        result["delivered"] = target->web_message.raise<ICoreWebView2FrameWebMessageReceivedEventHandler>(
            as<ICoreWebView2Frame>(target), as<ICoreWebView2WebMessageReceivedEventArgs>(args));
    } else {
        ++view->in_message_handler;
        result["delivered"] = view->web_message.raise<ICoreWebView2WebMessageReceivedEventHandler>(
            view_iface(view), as<ICoreWebView2WebMessageReceivedEventArgs>(args));
        --view->in_message_handler;
    }
    object_release(args);
    return result;
}

// The browser's own keys, when the host leaves them on and does not take the key.
std::string browser_action(const Settings& settings, UINT key, bool ctrl, bool alt) {
    if (ctrl && (key == 'C' || key == 'V' || key == 'X' || key == 'Z' || key == 'A')) return "edit";
    if (!settings.on("AreBrowserAcceleratorKeysEnabled")) return "none";
    if (key == VK_F5 || (ctrl && key == 'R')) return "reload";
    if (ctrl && key == 'P') return "print";
    if (ctrl && key == 'F') return "find";
    if (alt && key == VK_LEFT) return "back";
    return "none";
}

Json press_key(Controller* controller, const Json& command) {
    const bool ctrl = command.value("ctrl", false);
    const bool alt = command.value("alt", false);
    auto* args = make_object<KeyArgs>(key_vtbl(), {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs});
    args->kind = alt ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    args->key = command.value("key", 0U);
    controller->accelerator_key.raise<ICoreWebView2AcceleratorKeyPressedEventHandler>(
        controller_iface(controller), as<ICoreWebView2AcceleratorKeyPressedEventArgs>(args));
    const bool handled = args->handled;
    const UINT key = args->key;
    object_release(args);
    if (handled) return {{"handled", true}, {"action", "none"}};
    const std::string action = browser_action(*controller->view->settings, key, ctrl, alt);
    if (action == "reload") navigate(controller->view, controller->view->source, false);
    return {{"handled", false}, {"action", action}};
}

Json make_frame(View* view, const Json& command) {
    const std::string uri = command.value("uri", "about:blank");
    auto* args = make_object<NavigationArgs>(navigation_vtbl(), {&IID_ICoreWebView2NavigationStartingEventArgs});
    args->uri = uri;
    args->id = ++view->navigations;
    view->frame_navigation_starting.raise<ICoreWebView2NavigationStartingEventHandler>(
        view_iface(view), as<ICoreWebView2NavigationStartingEventArgs>(args));
    const bool cancelled = args->cancel;
    object_release(args);
    auto* frame = make_object<Frame>(frame_vtbl(), {&IID_ICoreWebView2Frame, &IID_ICoreWebView2Frame2});
    frame->name = command.value("name", "frame");
    frame->uri = cancelled ? "about:blank" : uri;
    view->frames.push_back(frame);
    auto* created = make_object<FrameCreatedArgs>(
        [] {
            static auto* t = [] {
                auto* v = new_vtbl<ICoreWebView2FrameCreatedEventArgsVtbl>();
                v->get_Frame = [](auto* s, ICoreWebView2Frame** out) -> HRESULT {
                    *out = as<ICoreWebView2Frame>(self_of<FrameCreatedArgs>(s)->frame);
                    add_ref(*out);
                    return S_OK;
                };
                return v;
            }();
            return static_cast<const void*>(t);
        }(),
        {&IID_ICoreWebView2FrameCreatedEventArgs});
    object_add_ref(frame);
    created->frame = frame;
    view->frame_created.raise<ICoreWebView2FrameCreatedEventHandler>(view_iface(view),
                                                                     as<ICoreWebView2FrameCreatedEventArgs>(created));
    object_release(created);
    // A refused load leaves the frame on its own blank document.
    return {{"cancelled", cancelled}, {"uri", frame->uri}};
}

Json new_window(View* view, const Json& command) {
    auto* args = make_object<NewWindowArgs>(new_window_vtbl(), {&IID_ICoreWebView2NewWindowRequestedEventArgs});
    args->uri = command.value("uri", "");
    view->new_window.raise<ICoreWebView2NewWindowRequestedEventHandler>(
        view_iface(view), as<ICoreWebView2NewWindowRequestedEventArgs>(args));
    // Unhandled and without a view of the host's, the browser opens a window of its own.
    const bool opened = !args->handled || args->new_window != nullptr;
    object_release(args);
    return {{"opened", opened}};
}

Json fail(Controller* controller, int kind) {
    View* view = controller->view;
    auto* args = make_object<ProcessFailedArgs>(process_failed_vtbl(), {&IID_ICoreWebView2ProcessFailedEventArgs});
    args->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
    object_add_ref(controller);
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // Everything of that browser is gone: its environment, controller and view.
        view->gone = true;
        if (g_environment != nullptr) g_environment->gone = true;
        if (controller->child != nullptr) DestroyWindow(std::exchange(controller->child, nullptr));
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
        // The page is gone; in its place the error page, or a blank page
        // when the host turned the error page off.
        if (view->settings->on("IsBuiltInErrorPageEnabled")) {
            show_error_page(view);
        } else {
            view->content = "blank";
            look(controller, "renderer gone");
        }
    }
    view->process_failed.raise<ICoreWebView2ProcessFailedEventHandler>(view_iface(view),
                                                                       as<ICoreWebView2ProcessFailedEventArgs>(args));
    object_release(args);
    object_release(controller);
    return {{"raised", true}};
}

Json state() {
    Runtime& rt = runtime();
    Json out = {{"environments", rt.environments}, {"controllers", rt.controllers},
                {"userDataFolder", rt.user_data_folder}, {"schemes", rt.schemes},
                {"targetVersion", rt.target_version}};
    Controller* c = rt.controller;
    if (c == nullptr) return out;
    View* view = c->view;
    out["closed"] = c->closed;
    out["settings"] = view->settings->values;
    out["scripts"] = view->scripts;
    out["filters"] = view->filters;
    out["source"] = view->source;
    out["document"] = view->document;
    out["navigations"] = view->navigations;
    out["background"] = c->background;
    out["initialBackground"] = c->initial_background;
    out["hosting"] = c->visual_hosting ? "visual" : "windowed";
    out["rootVisual"] = describe_visual(c->root_visual);
    out["parent"] = hwnd_text(c->parent);
    out["content"] = view->content;
    // The pointer's shape on this (the UI) thread: the page's, as it last asked?
    out["cursor"] = c->cursor != nullptr && GetCursor() == c->cursor ? "page" : "other";
    out["sightings"] = rt.sightings;
    out["bounds"] = c->bounds_log;
    out["visibility"] = c->visibility_log;
    out["zoom"] = c->zoom;
    out["focusMoves"] = c->focus_moves;
    const HWND focus = GetFocus();
    out["focus"] = focus == nullptr ? "none" : focus == c->child ? "webview" : focus == c->parent ? "window" : "other";
    out["handlers"] = {{"acceleratorKey", c->accelerator_key.size()}, {"frameCreated", view->frame_created.size()},
                       {"webMessage", view->web_message.size()}, {"processFailed", view->process_failed.size()}};
    return out;
}

void handle_command(const Json& command) {
    Runtime& rt = runtime();
    const std::string cmd = command.value("cmd", "");
    Json reply;
    View* view = current_view();
    if (cmd == "state") {
        reply = state();
    } else if (view == nullptr && cmd != "state") {
        reply = {{"error", "no webview"}};
    } else if (cmd == "fetch") {
        const std::string method = command.value("method", "GET");
        // POST requests always carry an Origin header: the page's own, unless the test names another.
        const std::string origin = command.value("origin", method == "POST" ? origin_of(view->source) : "");
        reply = fetch(view, command.value("uri", ""), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER, method, origin);
    } else if (cmd == "post") {
        if (command.contains("during")) {
            // Sent by the page on its way out: the message arrives while the next page is on its way in.
            Json posted;
            reply = navigate(view, command["during"].get<std::string>(), true, [&] { posted = post_message(view, command); });
            reply["posted"] = posted;
        } else if (command.contains("overlap")) {
            // Sent by the page on its way out, while two navigations overlap.
            const Json& two = command["overlap"];
            Json posted;
            reply = overlap(view, two.value("first", ""), two.value("second", ""), two.value("contentLoading", false),
                            [&] { posted = post_message(view, command); });
            reply["posted"] = posted;
        } else {
            reply = post_message(view, command);
        }
    } else if (cmd == "navigate") {
        reply = navigate(view, command.value("uri", ""), true);
    } else if (cmd == "frame") {
        reply = make_frame(view, command);
    } else if (cmd == "newwindow") {
        reply = new_window(view, command);
    } else if (cmd == "fail") {
        reply = fail(rt.controller, command.value("kind", 1));
    } else if (cmd == "key") {
        reply = press_key(rt.controller, command);
    } else if (cmd == "cursor") {
        // The page's pointer shape changes (a text field under the pointer, say).
        Controller* c = rt.controller;
        c->cursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(command.value("cursor", 32512)));
        c->cursor_changed.raise<ICoreWebView2CursorChangedEventHandler>(
            reinterpret_cast<ICoreWebView2CompositionController*>(&c->face), nullptr);
        reply = {{"raised", c->cursor_changed.size()}};
    } else if (cmd == "zoom") {
        Controller* c = rt.controller;
        controller_vtbl()->put_ZoomFactor(as<ICoreWebView2Controller2>(c), command.value("factor", 1.0));
        reply = {{"zoom", c->zoom}};
    } else {
        reply = {{"error", "unknown command " + cmd}};
    }
    reply["reply"] = command.value("id", 0);
    rt.send(reply);
}

}  // namespace

// --- The loader's entry points -----------------------------------------------------

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    start();
    if (version == nullptr) return E_POINTER;
    return copy_out(reported_version(), version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR /*browser_folder*/, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    start();
    if (done == nullptr) return E_POINTER;
    Runtime& rt = runtime();
    ++rt.environments;
    rt.user_data_folder = utf8(user_data_folder);
    rt.schemes = Json::array();
    if (options != nullptr) {
        LPWSTR target = nullptr;
        if (SUCCEEDED(options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &target))) rt.target_version = utf8(target);
        CoTaskMemFree(target);
        ICoreWebView2EnvironmentOptions4* options4 = nullptr;
        if (SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                                      reinterpret_cast<void**>(&options4)))) {
            UINT32 count = 0;
            ICoreWebView2CustomSchemeRegistration** list = nullptr;
            if (SUCCEEDED(options4->lpVtbl->GetCustomSchemeRegistrations(options4, &count, &list))) {
                for (UINT32 i = 0; i < count; ++i) {
                    ICoreWebView2CustomSchemeRegistration* scheme = list[i];
                    LPWSTR name = nullptr;
                    BOOL secure = FALSE;
                    BOOL authority = FALSE;
                    UINT32 origin_count = 0;
                    LPWSTR* origins = nullptr;
                    scheme->lpVtbl->get_SchemeName(scheme, &name);
                    scheme->lpVtbl->get_TreatAsSecure(scheme, &secure);
                    scheme->lpVtbl->get_HasAuthorityComponent(scheme, &authority);
                    scheme->lpVtbl->GetAllowedOrigins(scheme, &origin_count, &origins);
                    Json allowed = Json::array();
                    for (UINT32 j = 0; j < origin_count; ++j) {
                        allowed.push_back(utf8(origins[j]));
                        CoTaskMemFree(origins[j]);
                    }
                    CoTaskMemFree(origins);
                    rt.schemes.push_back({{"name", utf8(name)}, {"secure", secure != FALSE},
                                          {"authority", authority != FALSE}, {"allowedOrigins", allowed}});
                    CoTaskMemFree(name);
                    release(scheme);
                }
                CoTaskMemFree(list);
            }
            release(options4);
        }
    }
    rt.event("environment", {{"count", rt.environments}, {"userDataFolder", rt.user_data_folder}});
    add_ref(done);
    rt.post([done] {
        auto* environment = make_object<Environment>(
            environment_vtbl(), {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2, &IID_ICoreWebView2Environment3});
        environment->background = background_from_environment();
        if (g_environment != nullptr) object_release(g_environment);
        object_add_ref(environment);
        g_environment = environment;
        done->lpVtbl->Invoke(done, S_OK, as<ICoreWebView2Environment>(environment));
        object_release(environment);
        release(done);
    });
    return S_OK;
}

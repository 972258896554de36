/*
 * Loads the WebView2 loader DLL from the executable's folder, checks the installed runtime's
 * version and starts browser environments that know one custom page scheme. load() must succeed
 * first, because it stores the entry point that create_environment() calls. That call builds a
 * scheme object and an options object holding it, and passes the options to the DLL, which reads
 * them through COM getters. Strings and arrays handed out there are CoTaskMemAlloc memory that the
 * caller frees.
 */
#include "platform/win32/webview2.hpp"

#include <array>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/win32_text.hpp"

namespace orvane::platform::win32 {
namespace {

// Custom scheme registration is stable from this runtime release; older ones
// ignore it and the start page cannot load (a blank window, no message).
constexpr int k_min_runtime_major = 110;
// Its major part equals k_min_runtime_major, the number load() tests against, so a change to one
// concerns the other.
constexpr const wchar_t* k_target_version = L"110.0.1587.40";

// The receiver of a COM out string frees it with CoTaskMemFree, hence this allocator. A view need
// not end in a null, so one is added: 4 characters take (4 + 1) * 2 = 10 bytes. Empty text still
// gets an allocation, so a null result means only that memory ran out.
LPWSTR co_copy(std::wstring_view text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) {
        std::wmemcpy(copy, text.data(), text.size());
        copy[text.size()] = L'\0';
    }
    return copy;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM objects end through Release

// The page scheme: served by the host, not secure (the pages' origin is of
// the plain-HTTP kind), "scheme://authority/path" addresses, and requests
// that carry an Origin header only from the pages' own origin. The runtime
// refuses, before the host sees it, every request whose Origin is not
// listed: POST requests always carry one, so even the pages' same-origin
// POSTs need their origin here.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
public:
    SchemeRegistration(std::wstring scheme, std::wstring allowed_origin)
        : ComObject(IID_ICoreWebView2CustomSchemeRegistration),
          m_scheme(std::move(scheme)),
          m_allowed_origin(std::move(allowed_origin)) {}

    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        *name = co_copy(m_scheme);
        return *name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        *secure = FALSE;
        return S_OK;
    }
    // The setters report success but store nothing, so the getters keep their fixed answers.
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL /*value*/) override { return S_OK; }
    // The array and its string are separate allocations, both passed to the caller. The count
    // becomes 1 only when both exist; a failure leaves a count of 0 and a null array.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        *count = 0;
        *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        if (*origins == nullptr) return E_OUTOFMEMORY;
        (*origins)[0] = co_copy(m_allowed_origin);
        if ((*origins)[0] == nullptr) {
            CoTaskMemFree(std::exchange(*origins, nullptr));
            return E_OUTOFMEMORY;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 /*count*/, LPCWSTR* /*origins*/) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has_authority) override {
        *has_authority = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL /*value*/) override { return S_OK; }

private:
    std::wstring m_scheme;
    std::wstring m_allowed_origin;
};

// Environment options: the runtime's defaults, plus the scheme registration
// (ICoreWebView2EnvironmentOptions4).
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
public:
    explicit EnvironmentOptions(ComPtr<ICoreWebView2CustomSchemeRegistration> scheme) : m_scheme(std::move(scheme)) {}
    virtual ~EnvironmentOptions() = default;
    EnvironmentOptions(const EnvironmentOptions&) = delete;
    EnvironmentOptions& operator=(const EnvironmentOptions&) = delete;

    // Both base interfaces bring their own IUnknown, so a plain cast to it would be ambiguous.
    // Answering IID_IUnknown with the same base each time keeps COM's identity rule: callers
    // compare those pointers to tell whether two interfaces belong to one object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decision uses the decrement's own result; reading m_refs again could race with a
        // Release on another thread.
        const auto left = static_cast<ULONG>(InterlockedDecrement(&m_refs));
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy_out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR /*value*/) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR /*value*/) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(k_target_version, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR /*value*/) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL /*allow*/) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (list == nullptr) return E_OUTOFMEMORY;
        list[0] = m_scheme.get();
        // The caller releases the entry as well as freeing the array, so it needs a reference
        // besides the one m_scheme holds.
        list[0]->AddRef();
        *registrations = list;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 /*count*/,
                                                           ICoreWebView2CustomSchemeRegistration** /*list*/) override {
        return S_OK;
    }

private:
    static HRESULT copy_out(std::wstring_view text, LPWSTR* value) {
        *value = co_copy(text);
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    ComPtr<ICoreWebView2CustomSchemeRegistration> m_scheme;
    // Starts at 1 for the creator, whose reference create_environment() passes to a ComPtr with
    // adopt.
    LONG m_refs = 1;
};

#pragma GCC diagnostic pop

// Reads digits up to the first other character: "110.0.1587.40" goes 1, 11, 110 and stops at the
// dot. Text without a leading digit gives 0, which load() takes as too old.
int major_version(std::wstring_view version) {
    int major = 0;
    for (const wchar_t c : version) {
        if (c < L'0' || c > L'9') break;
        major = major * 10 + (c - L'0');
    }
    return major;
}

}  // namespace

const char* const k_missing_runtime_text =
    "The Orvane overlay needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer "
    "(or is too old).\n\n"
    "Install the Evergreen WebView2 Runtime from Microsoft: "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (the \"Evergreen Bootstrapper\"), "
    "then start the overlay again.";

std::wstring executable_folder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        // A path that does not fit is cut and the buffer's size is returned, so only a smaller
        // length proves the path whole. Otherwise the buffer doubles: 260, 520, 1040.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            std::wstring folder(path.data(), length);
            // The + 1 keeps the separator, so a file name can be appended directly: in
            // C:\app\x.exe the last one is at index 6, and 7 characters remain. Without a
            // separator, npos + 1 wraps to 0 and the result is empty.
            return folder.substr(0, folder.find_last_of(L"\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

Result<void> WebView2Loader::load() {
    if (m_create != nullptr) return {};
    const std::wstring dll = executable_folder() + L"WebView2Loader.dll";
    m_module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m_module == nullptr) {
        return make_error("platform", "WebView2Loader.dll is missing beside the overlay's program (" + to_utf8(dll) +
                                          "); install the overlay again");
    }
    // GetProcAddress hands out untyped entry points.
    auto version_of = reinterpret_cast<VersionFn>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        reinterpret_cast<void*>(GetProcAddress(m_module, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateFn>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        reinterpret_cast<void*>(GetProcAddress(m_module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (version_of == nullptr || create == nullptr) {
        return make_error("platform", "WebView2Loader.dll beside the overlay's program is damaged; install the overlay again");
    }
    CoTaskString version;
    // The null folder asks for the installed runtime rather than one shipped with the program;
    // create_environment() passes null too, so the check and the creation look in the same way.
    const HRESULT found = version_of(nullptr, version.put());
    if (FAILED(found) || version.text == nullptr || major_version(version.text) < k_min_runtime_major) {
        return make_error("webview_runtime", k_missing_runtime_text);
    }
    // Set only after the version check, so that a failed load() leaves loaded() false and the
    // environment cannot be created.
    m_create = create;
    return {};
}

// Creation is asynchronous: S_OK means only that it started, and the environment or a later error
// reaches the handler. The local pointers give up their references on return, so the options then
// live on only through references the runtime took.
HRESULT WebView2Loader::create_environment(const std::wstring& user_data_folder, const std::wstring& scheme,
                                           const std::wstring& origin,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    if (m_create == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    auto registration = ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration(scheme, origin));
    auto options = ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(registration));
    return m_create(nullptr, user_data_folder.c_str(), options.get(), handler);
}

}  // namespace orvane::platform::win32

#pragma once

// The WebView2 runtime as the backend reaches it: the loader DLL shipped
// beside the executable (loaded by full path at run time, so that a missing
// DLL or runtime is a clear message rather than a loader error), and the
// environment options with the page scheme's registration.

#include <windows.h>

#include <WebView2.h>

#include <string>

#include "core/result.hpp"
#include "platform/win32/com.hpp"

namespace orvane::platform::win32 {

// What the player is told when the runtime is missing or too old.
extern const char* const k_missing_runtime_text;

class WebView2Loader {
public:
    // Loads WebView2Loader.dll from the executable's folder and checks that a
    // runtime new enough for the page scheme is installed.
    Result<void> load();
    [[nodiscard]] bool loaded() const { return m_create != nullptr; }

    // Creates an environment with the user-data folder and a custom scheme
    // (plain-HTTP-like: not secure, with an authority such as "localhost")
    // whose pages live at `origin` ("scheme://authority").
    HRESULT create_environment(const std::wstring& user_data_folder, const std::wstring& scheme,
                               const std::wstring& origin,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

    HMODULE m_module = nullptr;
    CreateFn m_create = nullptr;
};

// The folder of the running executable, with a trailing backslash.
std::wstring executable_folder();

}  // namespace orvane::platform::win32

#pragma once

// The DirectComposition tree that the webview draws into (visual hosting):
// a target on the overlay window and one visual, placed where the page lies.
//
// Why visual hosting: in glance mode the overlay window is layered and
// transparent to input. A windowed webview would draw through the runtime's
// own child windows, which Microsoft documents nowhere as drawing in a
// layered window (its feedback threads report webviews that vanish or lose
// their transparency there). A DirectComposition target may be bound to a
// layered window, as long as the window belongs to the calling process; with
// the webview's visuals in the overlay's own tree, the pointer input reaches
// the overlay window too, and the overlay decides what the page gets.
// docs/windows.md gives the sources.

#include <windows.h>

#include <dcomp.h>

#include "core/result.hpp"
#include "platform/win32/com.hpp"

namespace orvane::platform::win32 {

class VisualHost {
public:
    VisualHost() = default;
    VisualHost(const VisualHost&) = delete;
    VisualHost& operator=(const VisualHost&) = delete;
    ~VisualHost();

    // Binds a new tree to `window` (in front of its child windows).
    Result<void> create(HWND window);
    // The visual the webview connects its own tree to.
    [[nodiscard]] IUnknown* visual() const;
    // Moves the webview's visual to `origin` (the window's client pixels)
    // and commits.
    HRESULT place(POINT origin);
    HRESULT commit();
    void reset();

private:
    HMODULE m_module = nullptr;
    ComPtr<IDCompositionDevice> m_device;
    ComPtr<IDCompositionTarget> m_target;
    ComPtr<IDCompositionVisual> m_visual;
};

}  // namespace orvane::platform::win32

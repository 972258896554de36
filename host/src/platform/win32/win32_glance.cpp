// Glance mode of the overlay window: clicks pass through to the game beneath,
// and the focus goes back to the game after a reply.

#include "platform/win32/win32_window.hpp"

#include <string>

namespace orvane::platform::win32 {
namespace {

// Layered and transparent: hit testing passes the window by, so the pointer
// and clicks reach the window beneath. No-activate: a click or a show never
// makes it the foreground window.
constexpr LONG_PTR k_glance_styles = WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE;

}  // namespace

Result<void> Win32Window::set_click_through(bool click_through) {
    assert_main_thread();
    if (m_window == nullptr) return make_error("platform", "The window is closed");
    if (click_through == m_click_through) return {};
    const LONG_PTR styles = GetWindowLongPtrW(m_window, GWL_EXSTYLE);
    if (click_through) {
        // Only what was not there already is taken away again later.
        const LONG_PTR added = k_glance_styles & ~styles;
        SetLastError(0);
        if (SetWindowLongPtrW(m_window, GWL_EXSTYLE, styles | added) == 0 && GetLastError() != 0) {
            return make_error("platform", "Windows refused click-through (error " + std::to_string(GetLastError()) + ")");
        }
        // A layered window shows nothing until it is told how to blend: fully
        // opaque, the page's own transparency stays with DWM.
        if ((added & WS_EX_LAYERED) != 0 && SetLayeredWindowAttributes(m_window, 0, 255, LWA_ALPHA) == FALSE) {
            const DWORD failure = GetLastError();
            SetWindowLongPtrW(m_window, GWL_EXSTYLE, styles);
            return make_error("platform", "Windows refused click-through (error " + std::to_string(failure) + ")");
        }
        m_glance_styles = added;
        // A press held over the page and its hover end here: from now on
        // the page gets no pointer input.
        if (GetCapture() == m_window) ReleaseCapture();
        if (m_composition) m_composition->SendMouseInput(COREWEBVIEW2_MOUSE_EVENT_KIND_LEAVE, {}, 0, POINT{});
        m_pointer_tracked = false;
    } else {
        SetWindowLongPtrW(m_window, GWL_EXSTYLE, styles & ~m_glance_styles);
        m_glance_styles = 0;
    }
    SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    m_click_through = click_through;
    return {};
}

void Win32Window::note_previous_foreground(HWND previous) {
    if (previous == nullptr || m_window == nullptr) return;
    // The webview's own windows belong to this one.
    if (previous == m_window || GetAncestor(previous, GA_ROOT) == m_window) return;
    m_previous_foreground = previous;
}

bool Win32Window::restore_previous_focus() {
    assert_main_thread();
    if (m_window == nullptr || GetForegroundWindow() != m_window) return false;
    HWND previous = m_previous_foreground;
    if (previous == nullptr || IsWindow(previous) == FALSE || IsWindowVisible(previous) == FALSE) return false;
    // The foreground window may hand the foreground on.
    return SetForegroundWindow(previous) != FALSE;
}

}  // namespace orvane::platform::win32

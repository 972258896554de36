// Pointer input of the overlay window, handed to the webview. With visual
// hosting the mouse's messages come to the window itself (the webview has no
// window of its own under the pointer); keys still go to the webview through
// the focus.

#include <windowsx.h>

#include "platform/win32/win32_window.hpp"

namespace orvane::platform::win32 {
namespace {

struct PointerMessage {
    UINT message;
    COREWEBVIEW2_MOUSE_EVENT_KIND kind;
};

constexpr PointerMessage k_pointer_messages[] = {
    {WM_MOUSEMOVE, COREWEBVIEW2_MOUSE_EVENT_KIND_MOVE},
    {WM_LBUTTONDOWN, COREWEBVIEW2_MOUSE_EVENT_KIND_LEFT_BUTTON_DOWN},
    {WM_LBUTTONUP, COREWEBVIEW2_MOUSE_EVENT_KIND_LEFT_BUTTON_UP},
    {WM_LBUTTONDBLCLK, COREWEBVIEW2_MOUSE_EVENT_KIND_LEFT_BUTTON_DOUBLE_CLICK},
    {WM_RBUTTONDOWN, COREWEBVIEW2_MOUSE_EVENT_KIND_RIGHT_BUTTON_DOWN},
    {WM_RBUTTONUP, COREWEBVIEW2_MOUSE_EVENT_KIND_RIGHT_BUTTON_UP},
    {WM_RBUTTONDBLCLK, COREWEBVIEW2_MOUSE_EVENT_KIND_RIGHT_BUTTON_DOUBLE_CLICK},
    {WM_MBUTTONDOWN, COREWEBVIEW2_MOUSE_EVENT_KIND_MIDDLE_BUTTON_DOWN},
    {WM_MBUTTONUP, COREWEBVIEW2_MOUSE_EVENT_KIND_MIDDLE_BUTTON_UP},
    {WM_MBUTTONDBLCLK, COREWEBVIEW2_MOUSE_EVENT_KIND_MIDDLE_BUTTON_DOUBLE_CLICK},
    {WM_XBUTTONDOWN, COREWEBVIEW2_MOUSE_EVENT_KIND_X_BUTTON_DOWN},
    {WM_XBUTTONUP, COREWEBVIEW2_MOUSE_EVENT_KIND_X_BUTTON_UP},
    {WM_XBUTTONDBLCLK, COREWEBVIEW2_MOUSE_EVENT_KIND_X_BUTTON_DOUBLE_CLICK},
    {WM_MOUSEWHEEL, COREWEBVIEW2_MOUSE_EVENT_KIND_WHEEL},
    {WM_MOUSEHWHEEL, COREWEBVIEW2_MOUSE_EVENT_KIND_HORIZONTAL_WHEEL},
    {WM_MOUSELEAVE, COREWEBVIEW2_MOUSE_EVENT_KIND_LEAVE},
};

constexpr UINT k_buttons = MK_LBUTTON | MK_RBUTTON | MK_MBUTTON | MK_XBUTTON1 | MK_XBUTTON2;

bool is_press(UINT message) {
    return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
           message == WM_XBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDBLCLK ||
           message == WM_MBUTTONDBLCLK || message == WM_XBUTTONDBLCLK;
}

bool is_release(UINT message) {
    return message == WM_LBUTTONUP || message == WM_RBUTTONUP || message == WM_MBUTTONUP || message == WM_XBUTTONUP;
}

}  // namespace

bool Win32Window::forward_pointer(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CAPTURECHANGED && m_pointer_buttons != 0) {
        // The system's move loop (or another window) took the pointer while
        // a button was down over the page: the page will see no release, so
        // it is told the pointer has gone.
        m_pointer_buttons = 0;
        if (m_composition) m_composition->SendMouseInput(COREWEBVIEW2_MOUSE_EVENT_KIND_LEAVE, {}, 0, POINT{});
        return false;
    }
    const PointerMessage* found = nullptr;
    for (const auto& entry : k_pointer_messages) {
        if (entry.message == message) found = &entry;
    }
    if (found == nullptr || !m_composition) return false;
    if (message == WM_MOUSELEAVE) m_pointer_tracked = false;
    // In glance mode the page takes no pointer input: Windows passes it to
    // the window beneath, and whatever still arrives here goes nowhere.
    if (m_click_through) return true;

    POINT point{};
    UINT32 data = 0;
    auto keys = static_cast<COREWEBVIEW2_MOUSE_EVENT_VIRTUAL_KEYS>(GET_KEYSTATE_WPARAM(wparam));
    if (message == WM_MOUSELEAVE) {
        keys = COREWEBVIEW2_MOUSE_EVENT_VIRTUAL_KEYS_NONE;
    } else {
        point = POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        // The wheel's position is the screen's; the others are the window's.
        if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) ScreenToClient(m_window, &point);
        // The webview's own coordinates start at the page's corner.
        const RECT page = page_rect();
        point.x -= page.left;
        point.y -= page.top;
    }
    if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
        data = static_cast<UINT32>(static_cast<INT32>(GET_WHEEL_DELTA_WPARAM(wparam)));
    } else if (message == WM_XBUTTONDOWN || message == WM_XBUTTONUP || message == WM_XBUTTONDBLCLK) {
        data = GET_XBUTTON_WPARAM(wparam);
    }

    // A press keeps the pointer until every button is up, so that a drag
    // that leaves the page (or the window) still ends in the page.
    if (is_press(message)) {
        if (m_pointer_buttons == 0) SetCapture(m_window);
        m_pointer_buttons = GET_KEYSTATE_WPARAM(wparam) & k_buttons;
    } else if (is_release(message)) {
        m_pointer_buttons = GET_KEYSTATE_WPARAM(wparam) & k_buttons;
        if (m_pointer_buttons == 0 && GetCapture() == m_window) ReleaseCapture();
    }
    // Asks for the leave, so that the page's hover ends when the pointer goes.
    if (message == WM_MOUSEMOVE && !m_pointer_tracked) {
        TRACKMOUSEEVENT track{};
        track.cbSize = sizeof(track);
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = m_window;
        m_pointer_tracked = TrackMouseEvent(&track) != FALSE;
    }
    m_composition->SendMouseInput(found->kind, keys, data, point);
    return true;
}

bool Win32Window::set_page_cursor(LPARAM lparam) {
    if (!m_composition || LOWORD(lparam) != HTCLIENT) return false;
    HCURSOR cursor = nullptr;
    if (FAILED(m_composition->get_Cursor(&cursor)) || cursor == nullptr) return false;
    SetCursor(cursor);
    return true;
}

}  // namespace orvane::platform::win32

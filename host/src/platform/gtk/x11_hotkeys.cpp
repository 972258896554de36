#include "platform/gtk/x11_hotkeys.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace orvane::platform::gtk {
namespace {

// A grab is exact about modifiers, so the same keys are grabbed once more for
// each combination of the locks that a player may have on; CapsLock (Lock)
// and NumLock (Mod2 on every usual layout) then make no difference.
constexpr std::array<unsigned, 4> k_lock_variants = {0U, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned k_ignored_modifiers = LockMask | Mod2Mask;

struct ModifierName {
    std::uint8_t accelerator;
    unsigned x_mask;
};
constexpr std::array<ModifierName, 4> k_modifiers = {{
    {k_mod_shift, ShiftMask},
    {k_mod_control, ControlMask},
    {k_mod_alt, Mod1Mask},
    {k_mod_super, Mod4Mask},
}};

unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    for (const auto& entry : k_modifiers) {
        if ((modifiers & entry.accelerator) != 0) {
            mask |= entry.x_mask;
        }
    }
    return mask;
}

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return nullptr;
    }
    return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

X11Hotkeys::~X11Hotkeys() {
    for (const auto& [id, grab] : m_grabs) {
        ungrab_keys(grab);
    }
    if (m_root != nullptr) {
        gdk_window_remove_filter(m_root, &X11Hotkeys::filter_thunk, this);
    }
}

void X11Hotkeys::install_filter() {
    if (m_root != nullptr) {
        return;
    }
    m_root = gdk_get_default_root_window();
    gdk_window_add_filter(m_root, &X11Hotkeys::filter_thunk, this);
}

Result<void> X11Hotkeys::grab(std::uint32_t id, const Accelerator& accelerator) {
    const std::string name = accelerator.to_string();
    Display* display = x_display();
    if (display == nullptr) {
        return make_error("platform", "Global shortcuts need an X11 session; " + name + " was not registered");
    }
    const KeySym keysym = XStringToKeysym(accelerator.key.c_str());
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) {
        return make_error("invalid_accelerator", "The key of " + name + " is not on this keyboard");
    }
    const Grab grab{keycode, x_modifiers(accelerator.modifiers), false};
    for (const auto& [other_id, other] : m_grabs) {
        if (other_id == id || (other.keycode == grab.keycode && other.modifiers == grab.modifiers)) {
            return make_error("already_registered", name + " is already registered by this program");
        }
    }

    GdkDisplay* gdk_display = gdk_display_get_default();
    const ::Window root = DefaultRootWindow(display);
    gdk_x11_display_error_trap_push(gdk_display);
    for (const unsigned locks : k_lock_variants) {
        XGrabKey(display, keycode, grab.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    // Waits for the server's answer; a BadAccess means another client holds
    // one of the combinations.
    const int failure = gdk_x11_display_error_trap_pop(gdk_display);
    if (failure != 0) {
        ungrab_keys(grab);
        if (failure == BadAccess) {
            return make_error(std::string(k_hotkey_taken),
                              name + " is already registered by another program (or another instance of this one)");
        }
        return make_error("platform", "The X server refused " + name + " (X error " + std::to_string(failure) + ")");
    }
    install_filter();
    m_grabs.emplace(id, grab);
    return {};
}

void X11Hotkeys::ungrab(std::uint32_t id) {
    const auto found = m_grabs.find(id);
    if (found == m_grabs.end()) {
        return;
    }
    ungrab_keys(found->second);
    m_grabs.erase(found);
}

void X11Hotkeys::ungrab_keys(const Grab& grab) const {
    Display* display = x_display();
    if (display == nullptr) {
        return;
    }
    GdkDisplay* gdk_display = gdk_display_get_default();
    const ::Window root = DefaultRootWindow(display);
    // Ungrabbing a combination that another client holds is an error the
    // server reports; it changes nothing, so it is dropped.
    gdk_x11_display_error_trap_push(gdk_display);
    for (const unsigned locks : k_lock_variants) {
        XUngrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | locks, root);
    }
    XFlush(display);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

GdkFilterReturn X11Hotkeys::filter_thunk(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer self) {
    return static_cast<X11Hotkeys*>(self)->filter(xevent);
}

GdkFilterReturn X11Hotkeys::filter(void* raw) {
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type != KeyPress && event->type != KeyRelease) {
        return GDK_FILTER_CONTINUE;
    }
    const XKeyEvent& key = event->xkey;
    // The sink runs after the table is done with: it may register or release
    // grabs itself.
    std::uint32_t reported = 0;
    bool report = false;
    KeyState state = KeyState::pressed;
    if (event->type == KeyPress) {
        const unsigned held = key.state & ~k_ignored_modifiers;
        const auto found = std::find_if(m_grabs.begin(), m_grabs.end(), [&](const auto& entry) {
            return entry.second.keycode == key.keycode && entry.second.modifiers == held;
        });
        if (found == m_grabs.end()) {
            return GDK_FILTER_CONTINUE;
        }
        // Holding the keys repeats the press without a release.
        report = !found->second.pressed;
        found->second.pressed = true;
        reported = found->first;
    } else {
        // The modifiers may already be up when the key itself is released, so
        // a release belongs to whichever grab of this key is down.
        const auto found = std::find_if(m_grabs.begin(), m_grabs.end(), [&](const auto& entry) {
            return entry.second.keycode == key.keycode && entry.second.pressed;
        });
        if (found == m_grabs.end()) {
            return GDK_FILTER_CONTINUE;
        }
        found->second.pressed = false;
        report = true;
        reported = found->first;
        state = KeyState::released;
    }
    if (report && m_sink) {
        m_sink(reported, state);
    }
    return GDK_FILTER_REMOVE;
}

}  // namespace orvane::platform::gtk

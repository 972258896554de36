#pragma once

// System-wide hotkeys on X11: passive key grabs on the root window, read
// through a GDK event filter on GDK's own connection.

#include <cstdint>
#include <map>

#include <gdk/gdk.h>

#include "core/platform.hpp"

namespace orvane::platform::gtk {

class X11Hotkeys final : public HotkeyBackend {
public:
    X11Hotkeys() = default;
    ~X11Hotkeys() override;

    void set_sink(Sink sink) override { m_sink = std::move(sink); }
    Result<void> grab(std::uint32_t id, const Accelerator& accelerator) override;
    void ungrab(std::uint32_t id) override;

private:
    struct Grab {
        unsigned keycode = 0;
        unsigned modifiers = 0;  // X modifier mask, without Lock and NumLock
        bool pressed = false;    // drops autorepeat presses while held
    };

    static GdkFilterReturn filter_thunk(GdkXEvent* xevent, GdkEvent* event, gpointer self);
    GdkFilterReturn filter(void* xevent);
    void ungrab_keys(const Grab& grab) const;
    void install_filter();

    Sink m_sink;
    std::map<std::uint32_t, Grab> m_grabs;
    GdkWindow* m_root = nullptr;  // owned by GDK; non-null while the filter is installed
};

}  // namespace orvane::platform::gtk

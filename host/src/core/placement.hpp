#pragma once

// Where the overlay window may go: the monitor a rectangle is on, and a
// rectangle brought wholly onto the screen. The pages remember the window's
// place per monitor; the host makes sure that whatever they hand back (a
// place on a monitor that is gone, a resolution that shrank) lands on screen.

#include <optional>
#include <vector>

#include "core/platform.hpp"

namespace orvane {

// The monitor that holds most of `rect`; when none holds any of it, the one
// nearest to its centre. None only when there are no monitors.
std::optional<std::size_t> monitor_of(const platform::Rect& rect, const std::vector<platform::Monitor>& monitors);

// `wanted` as it is when it lies wholly in the monitors' work areas (across
// two of them too); else moved (and, when larger, shrunk) into the work area
// of its monitor (monitor_of). Unchanged when there are no monitors.
platform::Rect place_on_screen(const platform::Rect& wanted, const std::vector<platform::Monitor>& monitors);

}  // namespace orvane

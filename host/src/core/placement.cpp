/*
 * Decides where a window rectangle ends up on the desktop. place_on_screen first sums how much of
 * the wanted rectangle the monitors' work areas cover, and returns it untouched when that is all
 * of it. Otherwise monitor_of picks one monitor, by largest overlap and failing that by distance,
 * and the rectangle is clamped into that monitor's work area.
 */
#include "core/placement.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace orvane {
namespace {

// Shared area in pixels, 0 when the rectangles only touch. Edges are summed in 64 bits, since x +
// width can pass the int range.
std::int64_t overlap(const platform::Rect& a, const platform::Rect& b) {
    const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
    if (right <= left || bottom <= top) return 0;
    return (right - left) * (bottom - top);
}

// Squared distance from a point to the nearest point of a rectangle.
std::int64_t distance(std::int64_t x, std::int64_t y, const platform::Rect& r) {
    // 0 on an axis where the point lies within the rectangle's span, edges included.
    const std::int64_t dx = x < r.x ? r.x - x : (x > std::int64_t{r.x} + r.width ? x - r.x - r.width : 0);
    const std::int64_t dy = y < r.y ? r.y - y : (y > std::int64_t{r.y} + r.height ? y - r.y - r.height : 0);
    return dx * dx + dy * dy;
}

bool usable(const platform::Rect& r) { return r.width > 0 && r.height > 0; }

}  // namespace

std::optional<std::size_t> monitor_of(const platform::Rect& rect, const std::vector<platform::Monitor>& monitors) {
    if (monitors.empty()) return std::nullopt;
    std::optional<std::size_t> best;
    std::int64_t best_overlap = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::int64_t shared = overlap(rect, monitors[i].bounds);
        // Strictly greater, so the earlier monitor keeps a tie, and zero overlap leaves best empty
        // for the distance search below.
        if (shared > best_overlap) {
            best_overlap = shared;
            best = i;
        }
    }
    if (best) return best;
    const std::int64_t cx = std::int64_t{rect.x} + rect.width / 2;
    const std::int64_t cy = std::int64_t{rect.y} + rect.height / 2;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    std::size_t nearest = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::int64_t d = distance(cx, cy, monitors[i].bounds);
        // Ties go to the primary monitor.
        if (d < best_distance || (d == best_distance && monitors[i].primary && !monitors[nearest].primary)) {
            best_distance = d;
            nearest = i;
        }
    }
    return nearest;
}

platform::Rect place_on_screen(const platform::Rect& wanted, const std::vector<platform::Monitor>& monitors) {
    // Wholly on the screen already (also across two monitors side by side):
    // where the player put it.
    std::int64_t covered = 0;
    for (const auto& monitor : monitors) {
        covered += overlap(wanted, usable(monitor.work_area) ? monitor.work_area : monitor.bounds);
    }
    // An 800x600 window split evenly over two work areas has 240000 + 240000 covered, which equals
    // its area of 480000, so it stays.
    if (!monitors.empty() && usable(wanted) && covered >= std::int64_t{wanted.width} * wanted.height) return wanted;
    const auto index = monitor_of(wanted, monitors);
    if (!index) return wanted;
    const platform::Monitor& monitor = monitors[*index];
    const platform::Rect area = usable(monitor.work_area) ? monitor.work_area : monitor.bounds;
    if (!usable(area)) return wanted;
    platform::Rect placed = wanted;
    // Size goes before position: with the width at most area.width, the upper bound for x cannot
    // fall below area.x, as std::clamp requires. In an area from 0 to 1920, a window 400 wide
    // wanted at 1800 lands at 1520.
    placed.width = std::clamp(wanted.width, 1, area.width);
    placed.height = std::clamp(wanted.height, 1, area.height);
    placed.x = std::clamp(wanted.x, area.x, area.x + area.width - placed.width);
    placed.y = std::clamp(wanted.y, area.y, area.y + area.height - placed.height);
    return placed;
}

}  // namespace orvane

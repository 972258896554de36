/*
 * Answers the pages' requests by registering handlers on the bridge, as named operations grouped
 * into services and one as a bare command. A handler checks its arguments first, then acts on the
 * window, the hotkey backend or the URL opener, and settles its Reply at once or in a later
 * callback. Window handlers fetch the window anew for each request, so they can be installed
 * before it exists. Hotkeys take a second path: the backend reports a number, which
 * ShortcutService looks up in its registrations to find the channel to send to. Some handlers keep
 * references to the bridge, the permissions or the shortcut service, which must outlive them.
 */
#include "core/services.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <utility>

#include "core/placement.hpp"

namespace orvane {
namespace {

// Counted on the list as sent, before duplicates are dropped: 17 copies of one accelerator are
// refused. The limit holds for unregister as well as for register.
constexpr std::size_t k_max_shortcuts_per_request = 16;

// Finds the window a request is about. Without a `label` argument the caller's own window is
// meant; a `label` that string_arg refuses is an error and does not fall back to the caller's.
Result<platform::Window*> target_window(const Json& args, const Caller& caller, std::string_view command,
                                        const std::function<platform::Window*()>& window) {
    std::string label = caller.window_label;
    if (args.contains("label")) {
        auto named = string_arg(args, "label", command);
        if (!named) return named.error();
        label = std::move(named.value());
    }
    platform::Window* target = window();
    // `window` yields a single window, so the label cannot select another one, it can only match
    // or fail. A window that is gone and a wrong label give the page the same message.
    if (target == nullptr || target->label() != label) return make_error("window", "window not found: " + label);
    return target;
}

using WindowAction = std::function<Result<Json>(platform::Window&, const Json& args, std::string_view command)>;

// Turns an action into a bridge handler. The lookup runs at each request and the action is called
// only once it has succeeded, so actions may use their window reference without a null check.
// Whatever the action returns, value or error, goes out through reply.answer.
Bridge::Handler window_handler(std::string command, std::function<platform::Window*()> window, WindowAction action) {
    return [command = std::move(command), window = std::move(window), action = std::move(action)](
               const Json& args, const Caller& caller, Reply reply) {
        auto target = target_window(args, caller, command, window);
        if (!target) {
            reply.reject(target.error().message);
            return;
        }
        reply.answer(action(*target.value(), args, command));
    };
}

Json size_json(platform::Size size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json position_json(platform::Position position) { return Json{{"x", position.x}, {"y", position.y}}; }
Json rect_json(const platform::Rect& r) {
    return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// The monitor's full bounds lie flat in the object as x, y, width and height, while the work area
// is a nested rectangle of the same form.
Json monitor_json(const platform::Monitor& m) {
    Json json = rect_json(m.bounds);
    json["name"] = m.name;
    json["workArea"] = rect_json(m.work_area);
    json["scaleFactor"] = m.scale_factor;
    json["primary"] = m.primary;
    return json;
}

platform::Rect outer_rect(const platform::Window& w) {
    const auto position = w.outer_position();
    const auto size = w.outer_size();
    return {position.x, position.y, size.width, size.height};
}

// The window's place as the pages remember it: its outer rectangle, whether
// it is maximised, and the name of the monitor it is on.
Json bounds_report(const platform::Window& w) {
    const auto rect = outer_rect(w);
    const auto monitors = w.monitors();
    // The index points into this very list, so the monitors are fetched once and kept; a second
    // call to monitors() could give another order. No match is reported as null.
    const auto index = monitor_of(rect, monitors);
    Json report = rect_json(rect);
    report["maximized"] = w.is_maximized();
    report["monitor"] = index ? Json(monitors[*index].name) : Json(nullptr);
    return report;
}

// Coordinates far beyond any desktop are a mistake of the caller's.
constexpr int k_coordinate_limit = 1 << 20;

// Reads a rectangle and stops at the first field that fails. x and y may be negative, since a
// monitor can lie left of or above the primary one; width and height start at 1, so an empty
// rectangle is refused. With the limit at 1048576, x + width is at most 2097152, far from
// overflowing an int.
Result<platform::Rect> rect_arg(const Json& args, std::string_view command) {
    auto x = int_arg(args, "x", command, -k_coordinate_limit, k_coordinate_limit);
    if (!x) return x.error();
    auto y = int_arg(args, "y", command, -k_coordinate_limit, k_coordinate_limit);
    if (!y) return y.error();
    auto width = int_arg(args, "width", command, 1, k_coordinate_limit);
    if (!width) return width.error();
    auto height = int_arg(args, "height", command, 1, k_coordinate_limit);
    if (!height) return height.error();
    return platform::Rect{x.value(), y.value(), width.value(), height.value()};
}

}  // namespace

std::string greeting(const std::string& name) {
    return "Hello, " + name + "! You've been greeted from the Orvane host.";
}

// Registered with add_command and not as part of a service, so its name has no service prefix, and
// neither do its argument errors.
void install_greet(Bridge& bridge) {
    bridge.add_command("greet", [](const Json& args, const Caller&, Reply reply) {
        auto name = string_arg(args, "name", "greet");
        if (!name) {
            reply.reject(name.error().message);
            return;
        }
        reply.resolve(greeting(name.value()));
    });
}

// Collects the operations in a map and hands it over in one call at the end; an operation added to
// the map after that call would not reach the bridge. The watch_bounds handler keeps a reference
// to `bridge`, also inside the listener it leaves on the window.
void install_window_service(Bridge& bridge, std::function<platform::Window*()> window) {
    std::map<std::string, Bridge::Handler, std::less<>> ops;
    // The map key is the bare operation name, but the text for error messages carries the service:
    // "set_bounds" reports itself as "window.set_bounds". The lambda refers to locals of this
    // function and must not outlive it; each handler gets its own copy of `window`.
    const auto add = [&](const std::string& op, WindowAction action) {
        ops[op] = window_handler("window." + op, window, std::move(action));
    };
    // For operations that cannot fail and take no arguments of their own. The `label` argument
    // still counts, because the query passes through window_handler like the other actions.
    const auto add_query = [&](const std::string& op, std::function<Json(platform::Window&)> query) {
        add(op, [query = std::move(query)](platform::Window& w, const Json&, std::string_view) {
            return Result<Json>(query(w));
        });
    };

    add("show", [](platform::Window& w, const Json&, std::string_view) { w.show(); return Result<Json>(nullptr); });
    add("hide", [](platform::Window& w, const Json&, std::string_view) { w.hide(); return Result<Json>(nullptr); });
    // The platform may refuse the focus, so unlike show and hide this passes the error on to the
    // page.
    add("set_focus", [](platform::Window& w, const Json&, std::string_view) -> Result<Json> {
        auto focused = w.set_focus();
        if (!focused) return focused.error();
        return Json(nullptr);
    });
    add("close", [](platform::Window& w, const Json&, std::string_view) { w.close(); return Result<Json>(nullptr); });
    add("set_resizable", [](platform::Window& w, const Json& args, std::string_view command) -> Result<Json> {
        auto value = bool_arg(args, "value", command);
        if (!value) return value.error();
        w.set_resizable(value.value());
        return Json(nullptr);
    });
    add("start_dragging", [](platform::Window& w, const Json&, std::string_view) -> Result<Json> {
        auto started = w.start_dragging();
        if (!started) return started.error();
        return Json(nullptr);
    });
    add("toggle_maximize", [](platform::Window& w, const Json&, std::string_view) {
        w.toggle_maximize();
        return Result<Json>(nullptr);
    });
    add("set_click_through", [](platform::Window& w, const Json& args, std::string_view command) -> Result<Json> {
        auto value = bool_arg(args, "value", command);
        if (!value) return value.error();
        auto done = w.set_click_through(value.value());
        if (!done) return done.error();
        return Json(nullptr);
    });
    add("restore_previous_focus", [](platform::Window& w, const Json&, std::string_view) {
        return Result<Json>(w.restore_previous_focus());
    });

    // The window's place: put back by the page at start (always on screen,
    // whatever it asks), and told to the page whenever the player moved or
    // resized the window, so the page can remember it per monitor.
    add("set_bounds", [](platform::Window& w, const Json& args, std::string_view command) -> Result<Json> {
        auto wanted = rect_arg(args, command);
        if (!wanted) return wanted.error();
        const platform::Rect placed = place_on_screen(wanted.value(), w.monitors());
        w.set_outer_bounds(placed);
        // The answer is the rectangle after place_on_screen, which may differ from the one asked
        // for, so the page learns where the window was really put.
        return rect_json(placed);
    });
    // Does not go through `add`, so it repeats the window lookup and spells out its full command
    // name itself.
    ops["watch_bounds"] = [&bridge, window](const Json& args, const Caller& caller, Reply reply) {
        auto target = target_window(args, caller, "window.watch_bounds", window);
        if (!target) {
            reply.reject(target.error().message);
            return;
        }
        const auto handler = args.find("handler");
        // A missing handler is passed on as null, which leaves open_channel to judge it like any
        // other bad value; its error is then worded as an error of the `handler` argument.
        auto channel = bridge.open_channel(handler == args.end() ? Json() : *handler);
        if (!channel) {
            reply.reject("invalid args `handler` for command `window.watch_bounds`: " + channel.error().message);
            return;
        }
        // One watcher: a page loaded anew replaces the one before it.
        target.value()->set_bounds_listener([&bridge, window, channel = channel.value()] {
            // The window is asked for again on each change instead of keeping the pointer from the
            // request. Once `window` returns null, nothing is sent.
            if (const platform::Window* w = window()) bridge.send(channel, bounds_report(*w));
        });
        // The listener is in place before this first report is made, so the page gets its starting
        // bounds as the answer and later changes over the channel.
        reply.resolve(bounds_report(*target.value()));
    };

    add_query("available_monitors", [](platform::Window& w) {
        Json list = Json::array();
        for (const auto& monitor : w.monitors()) list.push_back(monitor_json(monitor));
        return list;
    });
    // Uses the outer rectangle and monitor_of just as bounds_report does, so this answer and the
    // `monitor` name in a bounds report follow the same rule. Null when no monitor matches.
    add_query("current_monitor", [](platform::Window& w) {
        const auto monitors = w.monitors();
        const auto index = monitor_of(outer_rect(w), monitors);
        return index ? monitor_json(monitors[*index]) : Json(nullptr);
    });
    // Takes the first monitor marked as primary, or answers null when none is marked, which
    // includes an empty list.
    add_query("primary_monitor", [](platform::Window& w) {
        for (const auto& monitor : w.monitors()) {
            if (monitor.primary) return monitor_json(monitor);
        }
        return Json(nullptr);
    });

    add_query("is_visible", [](platform::Window& w) { return Json(w.is_visible()); });
    add_query("is_focused", [](platform::Window& w) { return Json(w.is_focused()); });
    add_query("is_click_through", [](platform::Window& w) { return Json(w.is_click_through()); });
    add_query("is_resizable", [](platform::Window& w) { return Json(w.is_resizable()); });
    add_query("is_maximized", [](platform::Window& w) { return Json(w.is_maximized()); });
    add_query("is_minimized", [](platform::Window& w) { return Json(w.is_minimized()); });
    add_query("is_fullscreen", [](platform::Window& w) { return Json(w.is_fullscreen()); });
    add_query("is_decorated", [](platform::Window& w) { return Json(w.is_decorated()); });
    add_query("is_always_on_top", [](platform::Window& w) { return Json(w.is_always_on_top()); });
    // The overlay window can always be minimised and closed; maximising follows the size lock.
    add_query("is_enabled", [](platform::Window&) { return Json(true); });
    add_query("is_maximizable", [](platform::Window& w) { return Json(w.is_resizable()); });
    add_query("is_minimizable", [](platform::Window&) { return Json(true); });
    add_query("is_closable", [](platform::Window&) { return Json(true); });
    add_query("inner_size", [](platform::Window& w) { return size_json(w.inner_size()); });
    add_query("outer_size", [](platform::Window& w) { return size_json(w.outer_size()); });
    add_query("inner_position", [](platform::Window& w) { return position_json(w.inner_position()); });
    add_query("outer_position", [](platform::Window& w) { return position_json(w.outer_position()); });
    add_query("scale_factor", [](platform::Window& w) { return Json(w.scale_factor()); });
    add_query("title", [](platform::Window& w) { return Json(w.title()); });

    bridge.add_service("window", std::move(ops));
}

void install_webview_service(Bridge& bridge, std::function<platform::Window*()> window) {
    std::map<std::string, Bridge::Handler, std::less<>> ops;
    // The only operation of this service. It settles its reply at once only when the window is not
    // found; otherwise the answer comes from the callback below.
    ops["release_memory"] = [window = std::move(window)](const Json& args, const Caller& caller, Reply reply) {
        auto target = target_window(args, caller, "webview.release_memory", window);
        if (!target) {
            reply.reject(target.error().message);
            return;
        }
        // The webview answers later, from its page's process.
        auto pending = std::make_shared<Reply>(std::move(reply));
        // The callback shares ownership of the reply, which thereby outlives this handler's return
        // and stays alive until the last copy of the callback is dropped. Error and value alike
        // are forwarded by answer.
        target.value()->release_memory([pending](Result<Json> done) { pending->answer(std::move(done)); });
    };
    bridge.add_service("webview", std::move(ops));
}

// Opens addresses on behalf of pages. `permissions` is kept by reference and consulted at each
// request, so it has to live as long as the handler, while `open` is moved into it.
void install_opener(Bridge& bridge, const Permissions& permissions, UrlOpener open) {
    std::map<std::string, Bridge::Handler, std::less<>> ops;
    ops["open_url"] = [&permissions, open = std::move(open)](const Json& args, const Caller&, Reply reply) {
        auto url = string_arg(args, "url", "opener.open_url");
        if (!url) {
            reply.reject(url.error().message);
            return;
        }
        // No program may be named: the system's default handler opens the address.
        if (const auto with = args.find("with"); with != args.end() && !with->is_null()) {
            reply.reject("Not allowed to open url " + url.value() + " with a named program");
            return;
        }
        // This must stay ahead of the call to `open`, which is given exactly the text that was
        // checked here. A reformatted address would have to be checked again.
        if (!permissions.url_in_scope(url.value())) {
            reply.reject("Not allowed to open url " + url.value());
            return;
        }
        // The reply travels with the request to the opener and back.
        auto pending = std::make_shared<Reply>(std::move(reply));
        // The callback is passed as a std::function, which needs a copyable callable. The shared
        // pointer makes it one whatever Reply allows, and copies of the callback settle the same
        // reply.
        open(url.value(), [pending](const Result<void>& opened) {
            if (!opened) {
                pending->reject(opened.error().message);
                return;
            }
            pending->resolve();
        });
    };
    bridge.add_service("opener", std::move(ops));
}

// The three values are copied into their handlers here, so `context` need not outlive the call,
// and a later change to its config is not seen by pages.
void install_app_service(Bridge& bridge, const AppContext& context) {
    std::map<std::string, Bridge::Handler, std::less<>> ops;
    const auto constant = [](std::string value) {
        return [value = std::move(value)](const Json&, const Caller&, Reply reply) { reply.resolve(value); };
    };
    ops["name"] = constant(context.config.product_name);
    ops["version"] = constant(context.config.version);
    ops["identifier"] = constant(context.config.identifier);
    bridge.add_service("app", std::move(ops));
}

// Connects the backend to this object at once, before install() offers the operations to pages.
// The sink holds `this`, so the service must stay at one address while it is connected.
ShortcutService::ShortcutService(Bridge& bridge, platform::HotkeyBackend& backend)
    : m_bridge(bridge), m_backend(backend) {
    m_backend.set_sink([this](std::uint32_t id, platform::KeyState state) { on_key(id, state); });
}

// Lets go of the keys first and then takes the sink away, since the sink would otherwise call into
// a destroyed object. The backend has to outlive the service for both steps. The handlers given to
// the bridge also hold `this` and are not withdrawn here, so no request may reach them afterwards.
ShortcutService::~ShortcutService() {
    unregister_all();
    m_backend.set_sink(nullptr);
}

void ShortcutService::install() {
    std::map<std::string, Bridge::Handler, std::less<>> ops;
    ops["register"] = [this](const Json& args, const Caller&, Reply reply) { do_register(args, std::move(reply)); };
    ops["rebind"] = [this](const Json& args, const Caller&, Reply reply) { do_rebind(args, std::move(reply)); };
    ops["unregister"] = [this](const Json& args, const Caller&, Reply reply) {
        do_unregister(args, std::move(reply));
    };
    // Takes no account of the caller: registrations made by other pages go as well.
    ops["unregister_all"] = [this](const Json&, const Caller&, Reply reply) {
        unregister_all();
        reply.resolve();
    };
    ops["is_registered"] = [this](const Json& args, const Caller&, Reply reply) {
        do_is_registered(args, std::move(reply));
    };
    m_bridge.add_service("global_shortcut", std::move(ops));
}

namespace {

// Reads the `shortcuts` list with the parser the caller chooses: parse_chord when registering,
// parse_accelerator when unregistering. One bad entry fails the whole list, so callers never act
// on half a request. A successful result holds at least one accelerator, in the order sent and
// without repeats.
Result<std::vector<Accelerator>> accelerator_list(const Json& args, std::string_view command,
                                                  Result<Accelerator> (*parse)(std::string_view)) {
    const auto it = args.find("shortcuts");
    if (it == args.end() || !it->is_array()) {
        return make_error("args", "invalid args `shortcuts` for command `" + std::string(command) +
                                      "`: expected a list of accelerator texts");
    }
    if (it->empty() || it->size() > k_max_shortcuts_per_request) {
        return make_error("args", "invalid args `shortcuts` for command `" + std::string(command) +
                                      "`: expected 1 to " + std::to_string(k_max_shortcuts_per_request) +
                                      " accelerators");
    }
    std::vector<Accelerator> accelerators;
    for (const auto& text : *it) {
        if (!text.is_string()) {
            return make_error("args", "invalid args `shortcuts` for command `" + std::string(command) +
                                          "`: every accelerator must be a text");
        }
        // get_ref throws when the value is of another type, so the check for a text has to come
        // first.
        auto accelerator = parse(text.get_ref<const std::string&>());
        if (!accelerator) return accelerator.error();
        // Compares parsed accelerators, not texts, so two spellings that parse to the same keys
        // count once. Without this, do_register would try to grab the same keys twice, as its own
        // check looks only at earlier registrations.
        if (std::find(accelerators.begin(), accelerators.end(), accelerator.value()) == accelerators.end()) {
            accelerators.push_back(std::move(accelerator.value()));
        }
    }
    return accelerators;
}

}  // namespace

// Returns end() when the keys are not held. Register and rebind look here before they add keys, so
// an accelerator has at most one registration. The iterator is good only until the list is next
// inserted into or erased from.
std::vector<ShortcutService::Registration>::iterator ShortcutService::find(const Accelerator& accelerator) {
    return std::find_if(m_registrations.begin(), m_registrations.end(),
                        [&](const Registration& r) { return r.accelerator == accelerator; });
}

// Asks the backend for the keys and words a refusal for the page. It does not touch
// m_registrations: the caller records the number on success, and has to ungrab it if a later step
// fails.
Result<void> ShortcutService::grab(std::uint32_t id, const Accelerator& accelerator) {
    auto grabbed = m_backend.grab(id, accelerator);
    if (grabbed) return {};
    // The page carries on without it; whoever started the overlay should
    // still learn why the key does nothing.
    std::cerr << "global shortcut not available: " << grabbed.error().message << '\n';
    const std::string prefix = "Failed to register shortcut " + accelerator.to_string() + ": ";
    // Keys held by another program get a fixed sentence in place of the backend's own words, which
    // pages can recognise; other failures keep the backend's message. The error code is preserved
    // in both cases.
    if (grabbed.error().code == platform::k_hotkey_taken) {
        return make_error(std::string(platform::k_hotkey_taken), prefix + std::string(k_taken_by_another_program));
    }
    return make_error(grabbed.error().code, prefix + grabbed.error().message);
}

// Checks come first and changes last: the list is parsed, the channel opened and existing
// registrations ruled out before a key is grabbed. The registrations of one request share one
// channel.
void ShortcutService::do_register(const Json& args, Reply reply) {
    constexpr std::string_view command = "global_shortcut.register";
    auto accelerators = accelerator_list(args, command, parse_chord);
    if (!accelerators) {
        reply.reject(accelerators.error().message);
        return;
    }
    const auto handler = args.find("handler");
    auto channel = m_bridge.open_channel(handler == args.end() ? Json() : *handler);
    if (!channel) {
        reply.reject("invalid args `handler` for command `" + std::string(command) + "`: " +
                     channel.error().message);
        return;
    }
    // Looks through the whole list before the first grab, so that this refusal has nothing to
    // undo.
    for (const auto& accelerator : accelerators.value()) {
        if (find(accelerator) != m_registrations.end()) {
            reply.reject("Failed to register shortcut " + accelerator.to_string() + ": " +
                         std::string(k_registered_here));
            return;
        }
    }
    // All or nothing: a refusal undoes the grabs this request made.
    std::vector<Registration> added;
    for (const auto& accelerator : accelerators.value()) {
        // A number is used up even when the grab fails. With m_next_id at 5 and two accelerators,
        // the first gets 5 and the second 6; if the second is refused, 5 is released and the next
        // request starts at 7.
        const std::uint32_t id = m_next_id++;
        if (auto grabbed = grab(id, accelerator); !grabbed) {
            // The accelerator that was just refused is not in `added`, because it is put there
            // only after a successful grab. Only keys really held are released.
            for (const auto& registration : added) m_backend.ungrab(registration.id);
            reply.reject(grabbed.error().message);
            return;
        }
        added.push_back(Registration{id, accelerator, channel.value()});
    }
    // Until this line on_key does not know the new numbers and drops their reports, so a page
    // hears nothing from a request that may still be refused.
    m_registrations.insert(m_registrations.end(), added.begin(), added.end());
    reply.resolve();
}

// Moves one registration to other keys without giving it up in between. As with unregister and
// register, the old keys are read by parse_accelerator and the new ones by parse_chord.
void ShortcutService::do_rebind(const Json& args, Reply reply) {
    constexpr std::string_view command = "global_shortcut.rebind";
    auto from_text = string_arg(args, "from", command);
    if (!from_text) {
        reply.reject(from_text.error().message);
        return;
    }
    auto to_text = string_arg(args, "to", command);
    if (!to_text) {
        reply.reject(to_text.error().message);
        return;
    }
    auto from = parse_accelerator(from_text.value());
    if (!from) {
        reply.reject(from.error().message);
        return;
    }
    auto to = parse_chord(to_text.value());
    if (!to) {
        reply.reject(to.error().message);
        return;
    }
    // This iterator is used down to the end of the method. That works because nothing in between
    // adds to or erases from m_registrations; grab leaves the list alone.
    const auto old = find(from.value());
    if (old == m_registrations.end()) {
        reply.reject("Failed to rebind shortcut " + from->to_string() + ": it is not registered");
        return;
    }
    const auto answer = [](const Registration& registration) {
        return Json{{"shortcut", registration.accelerator.to_string()}, {"id", registration.id}};
    };
    // Has to come before the next check, which would find this same registration and refuse. The
    // answer carries the unchanged number, and the backend is not called.
    if (to.value() == from.value()) {
        reply.resolve(answer(*old));
        return;
    }
    if (find(to.value()) != m_registrations.end()) {
        reply.reject("Failed to register shortcut " + to->to_string() + ": " + std::string(k_registered_here));
        return;
    }
    // The old keys are let go only once the new ones are held: a refusal
    // leaves the page with the hotkey it had.
    const std::uint32_t id = m_next_id++;
    if (auto grabbed = grab(id, to.value()); !grabbed) {
        reply.reject(grabbed.error().message);
        return;
    }
    m_backend.ungrab(old->id);
    // The entry is changed in place. If number 3 moves to new keys while m_next_id is 7, the keys
    // are grabbed as 7, 3 is released and the entry then carries 7 with its old channel. A late
    // report for 3 finds no entry and is dropped.
    old->id = id;
    old->accelerator = std::move(to.value());
    reply.resolve(answer(*old));
}

// Keys that are not registered are passed over, so the request succeeds even if it released
// nothing. The list is parsed in full first, so a malformed entry leaves the registrations as they
// were.
void ShortcutService::do_unregister(const Json& args, Reply reply) {
    auto accelerators = accelerator_list(args, "global_shortcut.unregister", parse_accelerator);
    if (!accelerators) {
        reply.reject(accelerators.error().message);
        return;
    }
    for (const auto& accelerator : accelerators.value()) {
        if (const auto it = find(accelerator); it != m_registrations.end()) {
            // The number must be read before the erase, which makes `it` invalid.
            m_backend.ungrab(it->id);
            m_registrations.erase(it);
        }
    }
    reply.resolve();
}

// Tells only whether this service holds the keys, for whichever page. Keys taken by another
// program give false.
void ShortcutService::do_is_registered(const Json& args, Reply reply) {
    auto text = string_arg(args, "shortcut", "global_shortcut.is_registered");
    if (!text) {
        reply.reject(text.error().message);
        return;
    }
    auto accelerator = parse_accelerator(text.value());
    if (!accelerator) {
        reply.reject(accelerator.error().message);
        return;
    }
    reply.resolve(find(accelerator.value()) != m_registrations.end());
}

// Serves both the page operation and the destructor. The numbers are needed for the release, so
// the list is cleared last. m_next_id is not reset, and later registrations do not reuse the
// released numbers.
void ShortcutService::unregister_all() {
    for (const auto& registration : m_registrations) m_backend.ungrab(registration.id);
    m_registrations.clear();
}

// The sink's target: turns a backend number into a message on the channel stored with it. The
// search is by number and not by keys, because a rebind changes the number along with the keys.
void ShortcutService::on_key(std::uint32_t id, platform::KeyState state) {
    const auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                                 [&](const Registration& r) { return r.id == id; });
    // A report can name a number that is no longer, or not yet, in the list; it is ignored.
    if (it == m_registrations.end()) return;
    // A page that was left no longer hears its hotkeys; the hotkey itself stays
    // registered until it is released or the process ends.
    m_bridge.send(it->channel, Json{{"shortcut", it->accelerator.to_string()},
                                    {"id", it->id},
                                    {"state", state == platform::KeyState::pressed ? "Pressed" : "Released"}});
}

}  // namespace orvane

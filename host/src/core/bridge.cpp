/*
 * Takes a page's raw request through size, nesting, JSON, token and shape checks, then hands its
 * arguments to a host command or, once the grant check passes, to a service operation. The reply
 * travels along by move: each early exit rejects it, and otherwise the handler owns it. Messages
 * to the page go the other way through channels stamped with a page generation, so a page change
 * cuts off the channels opened before it. The argument helpers turn JSON fields into typed values
 * or errors.
 */
#include "core/bridge.hpp"

#include <array>
#include <random>

namespace orvane {
namespace {

// Rejects documents nested deeper than the bridge ever needs before they are
// parsed, so that no request can exhaust the stack.
bool nesting_within(std::string_view text, int limit) {
    // Counts open brackets in one pass without recursion. Brackets inside strings are text and
    // must not count, so the scan also tracks quotes and escapes.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so \" does not close the string, while
            // in \\" the second backslash is the skipped one and the quote does close it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // With a limit of 64, the 64th open level passes and the 65th stops the scan.
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// Constant-time comparison: the token is the one secret of the bridge.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered over the whole length with no early exit, so the time does not tell
    // where the first mismatch is.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string describe_type(const Json& value) {
    return value.is_null() ? "null" : std::string(value.type_name());
}

}  // namespace

Reply::Reply(Sink sink) : m_sink(std::move(sink)) {}

// A moved-from std::function may still hold its target, so it is cleared by hand; otherwise both
// objects could answer the same request.
Reply::Reply(Reply&& other) noexcept : m_sink(std::move(other.m_sink)) { other.m_sink = nullptr; }

// A request still held by the target is rejected before the new one takes its place, so it does
// not stay unanswered.
Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (m_sink) m_sink(make_error("dropped", "The host dropped the request"));
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

// Sinks must not throw here: an exception leaving a destructor ends the program.
Reply::~Reply() {
    if (m_sink) m_sink(make_error("dropped", "The host dropped the request"));
}

void Reply::answer(Result<Json> result) {
    if (!m_sink) return;
    // The member is emptied before the call, so a sink that answers again or destroys this reply
    // finds nothing left to run.
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(result));
}

void Reply::resolve(Json value) { answer(std::move(value)); }

void Reply::reject(std::string message) { answer(make_error("rejected", std::move(message))); }

// Only a reference to the permissions is kept, so they must outlive the bridge.
Bridge::Bridge(const Permissions& permissions, std::string token)
    : m_permissions(permissions), m_token(std::move(token)) {}

// Registering a name again replaces its handler. These names are looked up before the services, so
// a dotted one such as "window.set_resizable" would run without a grant check.
void Bridge::add_command(std::string name, Handler handler) { m_commands[std::move(name)] = std::move(handler); }

// A second call for the same service replaces its whole set of operations; the sets are not
// merged.
void Bridge::add_service(std::string service, std::map<std::string, Handler, std::less<>> operations) {
    m_services[std::move(service)] = std::move(operations);
}

void Bridge::handle(std::string_view message, const Caller& caller, Reply reply) const {
    if (message.size() > k_max_request_bytes) {
        reply.reject("Invalid bridge request: larger than " + std::to_string(k_max_request_bytes) + " bytes");
        return;
    }
    if (!nesting_within(message, k_max_nesting)) {
        reply.reject("Invalid bridge request: nested too deeply");
        return;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    const auto request = Json::parse(message, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        reply.reject("Invalid bridge request: expected a JSON object");
        return;
    }
    const auto token = request.find("token");
    if (token == request.end() || !token->is_string() || !same_token(token->get_ref<const std::string&>(), m_token)) {
        reply.reject("Invalid bridge request: not sent by the host's bridge");
        return;
    }
    const auto cmd_it = request.find("cmd");
    if (cmd_it == request.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty()) {
        reply.reject("Invalid bridge request: `cmd` must be a non-empty text");
        return;
    }
    const auto& cmd = cmd_it->get_ref<const std::string&>();
    // A named local because args may refer to it until the handler returns. Handlers receive
    // references into this call's data, so one that answers later must copy what it needs.
    const Json no_args = Json::object();
    const auto args_it = request.find("args");
    const Json& args = args_it == request.end() || args_it->is_null() ? no_args : *args_it;
    if (!args.is_object()) {
        reply.reject("invalid args for command " + cmd + ": expected an object, got " + describe_type(args));
        return;
    }

    if (const auto command = m_commands.find(cmd); command != m_commands.end()) {
        command->second(args, caller, std::move(reply));
        return;
    }
    // The first dot splits the name: "window.set_resizable" gives service "window" and operation
    // "set_resizable". Further dots stay in the operation, and a name without a dot is not found.
    const auto dot = cmd.find('.');
    const auto service = dot == std::string::npos ? m_services.end() : m_services.find(std::string_view(cmd).substr(0, dot));
    if (service == m_services.end()) {
        reply.reject("Command " + cmd + " not found");
        return;
    }
    // A service's operation needs a grant, whether the service implements it
    // or not, so a refused page learns nothing about what exists.
    if (m_permissions.is_granted(cmd, caller) == nullptr) {
        reply.reject("Command " + cmd + " not allowed by ACL");
        return;
    }
    const auto operation = service->second.find(std::string_view(cmd).substr(dot + 1));
    if (operation == service->second.end()) {
        reply.reject("Command " + cmd + " not found");
        return;
    }
    operation->second(args, caller, std::move(reply));
}

// The parser stores non-negative whole numbers as unsigned, so -1, 1.0 and "1" fail the kind test.
// The channel takes the generation current at this call, so it must be opened while the page that
// sent the id is still loaded.
Result<Channel> Bridge::open_channel(const Json& id) const {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() == 0 || id.get<std::uint64_t>() > UINT32_MAX) {
        return make_error("args", "expected a callback channel id (a positive whole number)");
    }
    return Channel{id.get<std::uint32_t>(), m_page_generation};
}

void Bridge::send(const Channel& channel, const Json& message) const {
    // A channel opened in generation 1 goes silent once page_changed makes it 2, even if the new
    // page uses the same id.
    if (channel.page_generation != m_page_generation || !m_channel_sink) return;
    m_channel_sink(channel.id, message);
}

namespace {

Error arg_error(std::string_view name, std::string_view command, const std::string& detail) {
    return make_error("args", "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
                                  "`: " + detail);
}

// The argument of that name and kind, or an error that names both the
// argument and the command.
template <typename T>
Result<T> typed_arg(const Json& args, std::string_view name, std::string_view command, bool (Json::*is_kind)() const,
                    std::string_view kind) {
    // An explicit null counts as missing. The kind test must fit T, because get would throw on a
    // value of another kind.
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) {
        return arg_error(name, command, "command " + std::string(command) + " missing required key " +
                                            std::string(name));
    }
    if (!((*it).*is_kind)()) {
        return arg_error(name, command, "expected " + std::string(kind) + ", got " + describe_type(*it));
    }
    return it->get<T>();
}

}  // namespace

Result<std::string> string_arg(const Json& args, std::string_view name, std::string_view command) {
    return typed_arg<std::string>(args, name, command, &Json::is_string, "a text");
}

Result<bool> bool_arg(const Json& args, std::string_view name, std::string_view command) {
    return typed_arg<bool>(args, name, command, &Json::is_boolean, "true or false");
}

Result<int> int_arg(const Json& args, std::string_view name, std::string_view command, int min, int max) {
    // Read as 64 bits before the range check, so 4294967297 is refused instead of being cut down
    // to 1. Both bounds are allowed values.
    auto value = typed_arg<std::int64_t>(args, name, command, &Json::is_number_integer, "a whole number");
    if (!value) return value.error();
    if (value.value() < min || value.value() > max) {
        return arg_error(name, command,
                         "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<int>(value.value());
}

std::string random_token() {
    std::random_device device;
    std::array<std::uint32_t, 8> words{};
    for (auto& word : words) word = device();
    static constexpr std::string_view k_hex = "0123456789abcdef";
    std::string token;
    for (std::uint32_t word : words) {
        // Takes four bits at a time from the top, so 0x1F becomes "0000001f"; eight words make 64
        // characters.
        for (int shift = 28; shift >= 0; shift -= 4) token += k_hex[(word >> static_cast<unsigned>(shift)) & 0xFU];
    }
    return token;
}

}  // namespace orvane


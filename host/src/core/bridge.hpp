#pragma once

// The host's side of the page bridge: reads a request, checks its grant,
// dispatches it and makes sure it is answered exactly once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/permissions.hpp"
#include "core/result.hpp"

namespace orvane {

using Json = nlohmann::json;

// Answers one request. Move-only; answering twice is ignored, and a reply that
// is dropped unanswered rejects the request so that no page promise hangs.
class Reply {
public:
    using Sink = std::function<void(Result<Json>)>;

    explicit Reply(Sink sink);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(Json value = nullptr);
    void reject(std::string message);
    void answer(Result<Json> result);
    [[nodiscard]] bool answered() const { return !m_sink; }

private:
    Sink m_sink;
};

// A callback channel that the page opened (its id) in the page load that
// opened it. Messages for a page that was left are dropped.
struct Channel {
    std::uint32_t id = 0;
    std::uint64_t page_generation = 0;
};

class Bridge {
public:
    using Handler = std::function<void(const Json& args, const Caller& caller, Reply reply)>;
    // Delivers one channel message to the current page.
    using ChannelSink = std::function<void(std::uint32_t channel_id, const Json& message)>;

    static constexpr std::size_t k_max_request_bytes = 1U << 20U;
    static constexpr int k_max_nesting = 64;

    Bridge(const Permissions& permissions, std::string token);

    // A command of the host itself: needs no grant.
    void add_command(std::string name, Handler handler);
    // A service: every operation "{service}.{op}" is granted by the
    // permissions; known operations without a handler are "not found".
    void add_service(std::string service, std::map<std::string, Handler, std::less<>> operations);

    // One raw request from a page: the JSON text of { cmd, args, token }.
    void handle(std::string_view message, const Caller& caller, Reply reply) const;

    void set_channel_sink(ChannelSink sink) { m_channel_sink = std::move(sink); }
    [[nodiscard]] Result<Channel> open_channel(const Json& id) const;
    // Messages for a page that is gone are dropped.
    void send(const Channel& channel, const Json& message) const;
    // The webview left its page: channels of that page are gone.
    void page_changed() { ++m_page_generation; }

private:
    const Permissions& m_permissions;
    std::string m_token;
    std::map<std::string, Handler, std::less<>> m_commands;
    std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> m_services;
    ChannelSink m_channel_sink;
    std::uint64_t m_page_generation = 1;
};

// Argument helpers: errors name the argument and the command.
Result<std::string> string_arg(const Json& args, std::string_view name, std::string_view command);
Result<bool> bool_arg(const Json& args, std::string_view name, std::string_view command);
Result<int> int_arg(const Json& args, std::string_view name, std::string_view command, int min, int max);

// A fresh random token for the bridge of this run.
std::string random_token();

}  // namespace orvane

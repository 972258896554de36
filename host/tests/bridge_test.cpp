#include <gtest/gtest.h>

#include "bridge_util.hpp"
#include "core/services.hpp"

namespace orvane {
namespace {

using testing::k_overlay;
using testing::k_token;
using testing::send;
using testing::send_raw;

struct BridgeTest : ::testing::Test {
    BridgeTest() : bridge(permissions, k_token) {
        install_greet(bridge);
        install_window_service(bridge, [] { return nullptr; });
    }
    Permissions permissions;
    Bridge bridge;
};

TEST_F(BridgeTest, GreetAnswersWithTheName) {
    auto answer = send(bridge, "greet", {{"name", "Kai"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Hello, Kai!"));

    answer = send(bridge, "greet", {{"name", ""}});
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Hello, !"));

    // greet is the host's own command: no grant, so any page may call it.
    answer = send(bridge, "greet", {{"name", "x"}}, Caller{"main", "main", false});
    EXPECT_TRUE(answer.ok);
}

TEST_F(BridgeTest, EveryRequestIsAnsweredOnceWithTheRightText) {
    struct Case {
        const char* label;
        std::string message;
        std::string error;  // expected rejection text (substring)
        Caller caller = k_overlay;
    };
    const auto request = [](const Json& cmd, const Json& args) {
        return Json{{"cmd", cmd}, {"args", args}, {"token", k_token}}.dump();
    };
    // As long as the real token and one character off: only comparing every
    // character tells it apart.
    std::string forged = k_token;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const Case cases[] = {
        {"greet without name", request("greet", Json::object()),
         "invalid args `name` for command `greet`: command greet missing required key name"},
        {"greet with a number", request("greet", {{"name", 5}}), "invalid args `name` for command `greet`"},
        {"unknown command", request("launch_missiles", Json::object()), "Command launch_missiles not found"},
        {"unknown service", request("shell.execute", Json::object()), "Command shell.execute not found"},
        {"refused operation", request("window.set_size", {{"label", "main"}}),
         "Command window.set_size not allowed by ACL"},
        {"granted, not implemented here", request("menu.new", Json::object()), "Command menu.new not found"},
        {"foreign origin", request("window.hide", {{"label", "main"}}), "Command window.hide not allowed by ACL",
         Caller{"main", "main", false}},
        {"other window's page", request("window.hide", {{"label", "main"}}), "Command window.hide not allowed by ACL",
         Caller{"other", "other", true}},
        {"window that does not exist", request("window.hide", {{"label", "main"}}), "window not found: main"},
        {"label of the wrong type", request("window.hide", {{"label", 7}}), "invalid args `label`"},
        {"not JSON", "{nope", "Invalid bridge request: expected a JSON object"},
        {"not an object", "[1,2,3]", "Invalid bridge request: expected a JSON object"},
        {"empty", "", "Invalid bridge request"},
        {"no token", Json{{"cmd", "greet"}, {"args", {{"name", "x"}}}}.dump(), "not sent by the host's bridge"},
        {"wrong token", Json{{"cmd", "greet"}, {"args", {{"name", "x"}}}, {"token", "guess"}}.dump(),
         "not sent by the host's bridge"},
        {"forged token of the right length", Json{{"cmd", "greet"}, {"args", {{"name", "x"}}}, {"token", forged}}.dump(),
         "not sent by the host's bridge"},
        {"cmd not a text", request(42, Json::object()), "`cmd` must be a non-empty text"},
        {"empty cmd", request("", Json::object()), "`cmd` must be a non-empty text"},
        {"args not an object", request("greet", Json::array({"Kai"})), "invalid args for command greet"},
        {"too large", request("greet", {{"name", std::string(Bridge::k_max_request_bytes, 'a')}}), "larger than"},
        {"nested too deeply", std::string(10000, '[') + std::string(10000, ']'), "nested too deeply"},
    };
    for (const auto& c : cases) {
        const auto answer = send_raw(bridge, c.message, c.caller);
        EXPECT_EQ(answer.count, 1) << c.label;
        EXPECT_FALSE(answer.ok) << c.label;
        EXPECT_NE(answer.error.find(c.error), std::string::npos) << c.label << ": " << answer.error;
    }
}

TEST_F(BridgeTest, NestingUpTo64LevelsIsAcceptedAndOneMoreRefused) {
    // A greet request whose deepest value lies `depth` levels down, counting
    // the request object itself as the first.
    const auto nested = [](int depth) {
        const auto arrays = static_cast<std::size_t>(depth - 2);
        return R"({"cmd":"greet","token":")" + k_token + R"(","args":{"name":"Kai","deep":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    const auto at_limit = send_raw(bridge, nested(64));
    EXPECT_TRUE(at_limit.ok) << at_limit.error;
    const auto past_limit = send_raw(bridge, nested(65));
    EXPECT_EQ(past_limit.count, 1);
    EXPECT_EQ(past_limit.error, "Invalid bridge request: nested too deeply");
}

TEST_F(BridgeTest, UnknownFieldsAndBracesInsideTextsAreFine) {
    const std::string message =
        Json{{"cmd", "greet"}, {"args", {{"name", "[[[{{{\"]]"}, {"extra", {1, 2}}}}, {"token", k_token}, {"x", 1}}
            .dump();
    const auto answer = send_raw(bridge, message);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Hello, [[[{{{\"]]!"));
}

TEST(Reply, IsAnsweredExactlyOnceEvenWhenDropped) {
    int answers = 0;
    std::string last;
    {
        Reply reply([&](Result<Json> r) {
            ++answers;
            last = r.ok() ? "ok" : r.error().message;
        });
        Reply moved = std::move(reply);
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(last, "The host dropped the request");

    Reply twice([&](Result<Json>) { ++answers; });
    twice.resolve(1);
    twice.reject("again");
    EXPECT_EQ(answers, 2);
}

}  // namespace
}  // namespace orvane

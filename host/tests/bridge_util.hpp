#pragma once

#include <string>

#include "core/bridge.hpp"

namespace orvane::testing {

inline const std::string k_token = "test-token-0123456789";
inline const Caller k_overlay{"main", "main", true};

struct Answer {
    int count = 0;
    bool ok = false;
    Json value;
    std::string error;
};

inline Answer send_raw(const Bridge& bridge, std::string_view message, const Caller& caller = k_overlay) {
    Answer answer;
    bridge.handle(message, caller, Reply([&answer](Result<Json> result) {
                      ++answer.count;
                      answer.ok = result.ok();
                      if (result.ok()) {
                          answer.value = result.value();
                      } else {
                          answer.error = result.error().message;
                      }
                  }));
    return answer;
}

inline Answer send(const Bridge& bridge, const std::string& cmd, Json args = Json::object(),
                   const Caller& caller = k_overlay) {
    return send_raw(bridge, Json{{"cmd", cmd}, {"args", std::move(args)}, {"token", k_token}}.dump(), caller);
}

}  // namespace orvane::testing

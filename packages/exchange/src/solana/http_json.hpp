#pragma once
// One HTTP exchange with a JSON answer, under a time limit for the whole exchange, for the
// Solana endpoint and the aggregator. The status is returned as it came; a body that is not
// JSON reads as null with `json` false.

#include <chrono>
#include <initializer_list>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "http/client.hpp"

namespace exchange::solana {

struct JsonReply {
  int status = 0;
  bool json = false;
  nlohmann::json body;

  bool success() const { return status >= 200 && status < 300; }
};

boost::asio::awaitable<base::Result<JsonReply>> requestJson(std::string method, std::string url, http::Headers headers,
                                                            std::string body, std::chrono::milliseconds timeout);

// The member at `path` below `j`, or null when any step is missing or not an object.
const nlohmann::json* jsonAt(const nlohmann::json& j, std::initializer_list<const char*> path);
// One member of an object, or null (for coroutine bodies, where a braced path cannot be used).
const nlohmann::json* jsonMember(const nlohmann::json& j, const std::string& key);
// A text member, or the empty text.
std::string jsonText(const nlohmann::json& j, const char* key);

}  // namespace exchange::solana

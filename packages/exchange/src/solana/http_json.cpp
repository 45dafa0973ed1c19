/*
 * Sends one HTTP request and parses its answer, and offers lookups that tolerate a document of the
 * wrong shape. Only a failed transfer is an error from requestJson; an HTTP error status or an
 * unparsable body still yields a reply, which callers judge by its status and json fields. The
 * lookups return pointers into the document they are given, so it must outlive them.
 */
#include "exchange/solana/http_json.hpp"
#include "base/json_nesting.hpp"

namespace exchange::solana {

boost::asio::awaitable<base::Result<JsonReply>> requestJson(std::string method, std::string url, http::Headers headers,
                                                            std::string body, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.connect_timeout = timeout;
  req.idle_timeout = timeout;
  req.total_timeout = timeout;
  auto res = co_await http::fetch(std::move(req), 32u << 20);
  if (!res.ok()) co_return base::fail(std::move(res).error());
  JsonReply out;
  out.status = res->status;
  auto j = base::parse_outside_json(res->body);
  if (!j.is_discarded()) {
    out.json = true;
    out.body = std::move(j);
  }
  co_return out;
}

// An empty path yields `j` itself. Arrays are not stepped into.
const nlohmann::json* jsonAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const nlohmann::json* jsonMember(const nlohmann::json& j, const std::string& key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing member, one that is not a string and an empty string all read as empty, so callers
// cannot tell them apart.
std::string jsonText(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace exchange::solana

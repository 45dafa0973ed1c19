/*
 * Turns one incoming JSON-RPC message into the list of messages to send back, following a JSON
 * script. Each message is recorded first; then anything that is not a request is dropped, a
 * scripted stall is checked, and the method name picks the branch. Callers can rely on the shape
 * of the list: for a request, empty means a stall, and otherwise the reply is the last element.
 */
#include "support/mcp_fake_logic.hpp"

#include <algorithm>

namespace support {

using nlohmann::json;

namespace {
json result(const json& id, json r) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(r)}}; }
json error(const json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}
}  // namespace

McpFakeLogic::McpFakeLogic(json script) : script_(std::move(script)) {
  // value() throws on JSON that is not an object, and the script lookups in handle() depend on it,
  // so any other script becomes an empty one.
  if (!script_.is_object()) script_ = json::object();
}

std::vector<json> McpFakeLogic::handle(const json& m) {
  received_.push_back(m);
  if (!m.is_object() || !m.contains("method") || !m.contains("id")) return {};
  const std::string method = m.value("method", "");
  const json& id = m["id"];
  const json params = m.value("params", json::object());
  json hang = script_.value("hang", json::array());
  auto hangs = [&](const std::string& what) { return std::find(hang.begin(), hang.end(), what) != hang.end(); };
  if (hangs(method)) return {};

  if (method == "initialize") {
    std::string version = script_.value("protocolVersion", params.value("protocolVersion", std::string("2025-06-18")));
    return {result(id, {{"protocolVersion", version},
                        {"capabilities", {{"tools", {{"listChanged", false}}}}},
                        {"serverInfo", script_.value("serverInfo", json{{"name", "fake"}, {"version", "1.0"}})}})};
  }
  if (method == "ping") return {result(id, json::object())};
  if (method == "tools/list") {
    if (script_.value("noListMethod", false)) return {error(id, -32601, "Method not found")};
    json tools = script_.value("tools", json::array());
    size_t pageSize = script_.value("pageSize", 0);
    size_t first = 0;
    std::string cursor = params.value("cursor", "");
    if (!cursor.empty()) {
      if (cursor.rfind("page-", 0) != 0) return {error(id, -32602, "Invalid cursor")};
      // Page n starts at tool n * pageSize. With five tools and pageSize 2, the first reply holds
      // tools 0 and 1 and gives "page-1"; that page starts at 2 and gives "page-2", which starts
      // at 4 and has no nextCursor, since 4 + 2 is not below 5.
      first = std::stoul(cursor.substr(5)) * pageSize;
    }
    if (pageSize == 0) return {result(id, {{"tools", tools}})};
    json page = json::array();
    for (size_t i = first; i < tools.size() && i < first + pageSize; ++i) page.push_back(tools[i]);
    json r = {{"tools", page}};
    if (first + pageSize < tools.size()) r["nextCursor"] = "page-" + std::to_string(first / pageSize + 1);
    return {result(id, r)};
  }
  if (method == "tools/call") {
    std::string name = params.value("name", "");
    // Checked before anything is queued, so a stalled call sends none of the scripted requests or
    // notifications either.
    if (hangs("tools/call:" + name)) return {};
    std::vector<json> out;
    // The id counter is a member, so ids do not repeat across calls: with two requests per call,
    // the second call sends srv-3 and srv-4.
    for (const auto& r : script_.value("serverRequests", json::array()))
      out.push_back({{"jsonrpc", "2.0"}, {"id", "srv-" + std::to_string(++serverIds_)}, {"method", r}});
    for (const auto& n : script_.value("notifications", json::array()))
      out.push_back({{"jsonrpc", "2.0"}, {"method", n}, {"params", {{"level", "info"}, {"data", "working"}}}});
    json results = script_.value("results", json::object());
    // A scripted result is used even when the tool is not listed under "tools"; the listing
    // matters only without one.
    if (results.contains(name)) {
      out.push_back(result(id, results[name]));
    } else {
      bool known = false;
      for (const auto& t : script_.value("tools", json::array())) known = known || t.value("name", "") == name;
      if (!known) {
        out.push_back(error(id, -32602, "Unknown tool: " + name));
      } else {
        std::string text = name + " called with " + params.value("arguments", json::object()).dump();
        out.push_back(result(id, {{"content", json::array({{{"type", "text"}, {"text", text}}})}}));
      }
    }
    return out;
  }
  return {error(id, -32601, "Method not found")};
}

}  // namespace support

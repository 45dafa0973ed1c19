#pragma once
// A fake core service for front-end tests, on the line server of rpc_fake_server.hpp (127.0.0.1,
// port 0, its own thread, every received line logged per connection). FakeCore answers every
// method of the protocol with a plausible reply out of the box; a test then re-scripts what it
// is about: the lines of agent.chatStream, a method that hangs or drops its connection, ...
//
//   support::FakeCore core;
//   core.script_chat({support::FakeCore::chat_reply({FakeCore::token("Hi"), FakeCore::done("Hi")})});
//   ... run the front end against core.addr() ...
//   auto saves = core.requests("agent.saveChatHistory");

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/rpc_fake_server.hpp"

namespace support {

class FakeCore {
 public:
  using Reply = RpcFakeServer::Reply;

  FakeCore();

  RpcFakeServer& server() { return server_; }
  std::string addr() const { return server_.addr(); }

  // Replaces the script of one method (the last reply repeats).
  void on(std::string method, std::vector<Reply> replies) { server_.on(std::move(method), std::move(replies)); }
  void script_chat(std::vector<Reply> replies) { on("agent.chatStream", std::move(replies)); }
  // The method accepts the request and never answers.
  void hang(std::string method) { on(std::move(method), {Reply{}}); }
  // The method closes the connection without an answer.
  void drop(std::string method) { on(std::move(method), {Reply{RpcFakeServer::close()}}); }
  // Every method hangs (a core that accepts connections and says nothing).
  void hang_all();

  // Requests received of one method, in order of arrival.
  std::vector<nlohmann::json> requests(const std::string& method) const;
  // The params object of a request (unwrapping a one-element array).
  static nlohmann::json params(const nlohmann::json& request);

  // A whole stream: the event lines, then the final line.
  static Reply chat_reply(const std::vector<nlohmann::json>& events);
  // Event objects.
  static nlohmann::json token(std::string content);
  static nlohmann::json done(std::string final_response);
  static nlohmann::json tool_start(std::string name, std::string args);
  static nlohmann::json tool_end(std::string name, std::string result);
  static nlohmann::json title(std::string thread_id, std::string title);
  static nlohmann::json trade_request(std::string approval_id);

  // Result objects.
  static nlohmann::json session(std::string thread_id, std::string name);
  static nlohmann::json save_result(uint64_t saved_revision, bool stale);

 private:
  RpcFakeServer server_;
};

}  // namespace support

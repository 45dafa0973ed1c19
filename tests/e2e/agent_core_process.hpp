#pragma once
// The real tavik-core as a child process for whole-program tests: a temporary home folder and
// session database, a free loopback port, every provider host pointed at one fake LLM server,
// and only the environment a test hands it (never the caller's keys). Output goes to a file in
// the home folder; the process is stopped when the object goes.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deep_agent/persistence/session_store.hpp"
#include "support/core_line_client.hpp"

namespace agent_e2e {

inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CoreProcess {
 public:
  // `env` is added to the fixed variables (HOME, the database path, the port, the three hosts).
  CoreProcess(std::string llmUrl, std::map<std::string, std::string> env) {
    char tmpl[] = "/tmp/tavik-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(home_ / ".tavik");
    env_ = std::move(env);
    env_["HOME"] = home_.string();
    env_["PATH"] = "/usr/bin:/bin";
    env_["TAVIK_SESSION_DB_PATH"] = (home_ / ".tavik" / "sessions.db").string();
    env_["TAVIK_ANTHROPIC_BASE_URL"] = llmUrl;
    env_["TAVIK_OPENAI_BASE_URL"] = llmUrl;
    env_["TAVIK_OPENROUTER_BASE_URL"] = llmUrl;
  }
  ~CoreProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  CoreProcess(const CoreProcess&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::string dbPath() const {
    return env_.count("TAVIK_SESSION_DB_PATH") ? env_.at("TAVIK_SESSION_DB_PATH")
                                               : (home_ / ".tavik" / "sessions.db").string();
  }
  // Before start(): this core keeps its sessions in another core's database file.
  void shareDatabaseWith(const CoreProcess& other) { env_["TAVIK_SESSION_DB_PATH"] = other.dbPath(); }
  std::filesystem::path settingsPath() const { return home_ / ".tavik" / "settings.json"; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Another core executable to start (a benchmark comparing builds); the one built here by default.
  void setBinary(std::string path) { binary_ = std::move(path); }

  // Marks a session as having had a turn, so its next turn starts no title job (whose extra
  // model call would otherwise race the turn's own for the fake server's scripts).
  void seedSession(const std::string& threadId) {
    auto store = deep_agent::SessionStore::open(dbPath());
    if (!store.ok()) return;
    (void)(*store)->ensureSession(threadId);
    (void)(*store)->incrementMessageCount(threadId, 1);
    (*store)->close();
  }

  // Starts the core and waits until its agent service exists (or failed). A core that exits at
  // once lost its port to another process and is started again on a new one. False on time-out.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      switch (startOnce()) {
        case Started::Ready:
          return true;
        case Started::Exited:
          continue;
        case Started::TimedOut:
          return false;
      }
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  test_support::LineClient connect() const { return test_support::LineClient::connect(port_); }

  // One request on a fresh connection; the reply line parsed, or none (no connection, time-out).
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params) const {
    auto client = connect();
    if (!client.connected()) return std::nullopt;
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    if (!client.send(req.dump() + "\n")) return std::nullopt;
    auto line = client.readLine(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // Everything the core wrote: its own output and the service log.
  std::string logs() const {
    std::string all;
    for (const auto& p : {home_ / "core.out", home_ / ".tavik" / "logs" / "deep-agent.log"}) {
      std::ifstream in(p, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::string settingsText() const {
    std::ifstream in(settingsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  enum class Started { Ready, Exited, TimedOut };

  Started startOnce() {
    port_ = freeLoopbackPort();
    env_["TAVIK_RPC_PORT"] = std::to_string(port_);
    std::vector<std::string> kv;
    for (const auto& [k, v] : env_) kv.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string out = (home_ / "core.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(home_.c_str()) != 0) ::_exit(126);
      char* argv[] = {binary_.data(), nullptr};
      ::execve(binary_.c_str(), argv, envp.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return Started::Exited;
      }
      auto reply = call("agent.getConfig", nlohmann::json::object());
      if (reply && !(reply->contains("error") &&
                     (*reply)["error"].value("message", "").find("still initializing") != std::string::npos))
        return Started::Ready;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Started::TimedOut;
  }

  std::filesystem::path home_;
  std::string binary_ = TAVIK_CORE_BINARY;
  std::map<std::string, std::string> env_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

inline std::string chatRequest(const std::string& message, const std::string& threadId, int id = 1,
                               nlohmann::json history = nlohmann::json::array()) {
  nlohmann::json params = {{"message", message}, {"history", std::move(history)}, {"threadId", threadId}};
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "agent.chatStream"}, {"params", params}}.dump() +
         "\n";
}

// Reads stream lines until the closing line, an error line, or the time-out.
inline std::vector<std::string> readTurn(test_support::LineClient& client,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::string> lines;
  while (auto line = client.readLine(timeout)) {
    lines.push_back(*line);
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded() || j.contains("error")) break;
    if (j.contains("result") && j["result"].value("done", false)) break;
  }
  return lines;
}

// The lines without the session title event, which may come at any point of a first turn.
inline std::vector<std::string> withoutTitle(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.find("session_title_updated") != std::string::npos; });
  return lines;
}

}  // namespace agent_e2e

/*
 * Checks the path lookup, the file reading and the entry checks of the MCP configuration through
 * their public functions. File tests write real text into a temporary folder and read it back,
 * while entry tests build the map in memory and skip the file. Failures are matched by parts of
 * their message, so rewording an error in the parser can break a test here.
 */
#include "deep_agent/mcp/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs/folders.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace deep_agent::mcp;
using support::TempDir;

// Drops the entries and keeps the names in sequence, so a comparison checks the order as well as
// the content.
std::vector<std::string> names(const McpServerMap& map) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : map) out.push_back(name);
  return out;
}

base::Result<McpServerMap> readText(const TempDir& dir, const std::string& text) {
  std::string path = dir.file("mcp-servers.json");
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before readMcpConfig opens it. A second call in the same folder overwrites the
  // first text.
  std::ofstream(path, std::ios::binary) << text;
  return readMcpConfig(path);
}

TEST(McpConfig, BothRootFormsGiveTheSameMapInFileOrder) {
  TempDir dir;
  const std::string map = R"({"zeta": {"command": "z", "args": []}, "alpha": {"url": "http://127.0.0.1:1/mcp"}})";
  // "zeta" stands before "alpha" on purpose: a JSON type that sorts its keys would swap them and
  // fail the order check below.
  auto wrapped = readText(dir, R"({"mcpServers": )" + map + "}");
  auto bare = readText(dir, map);
  ASSERT_TRUE(wrapped.ok() && bare.ok());
  EXPECT_EQ(names(*wrapped), (std::vector<std::string>{"zeta", "alpha"}));
  // Compares the raw entries too, not only the names.
  EXPECT_EQ(*wrapped, *bare);
}

TEST(McpConfig, OtherRootsAndAMissingFileGiveAnEmptyMap) {
  TempDir dir;
  // Each of these is valid JSON with a root that is not an object, which is a different path from
  // the invalid text tested below.
  for (const char* text : {"[1, 2]", "42", R"("text")", "null"}) {
    SCOPED_TRACE(text);
    auto map = readText(dir, text);
    ASSERT_TRUE(map.ok());
    EXPECT_TRUE(map->empty());
  }
  auto missing = readMcpConfig(dir.file("nothing-here.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(McpConfig, InvalidJsonFailsWithoutQuotingTheFile) {
  TempDir dir;
  // Three braces open and only two close, so parsing fails at the end of the text, after the token
  // has been read.
  auto map = readText(dir, R"({"srv": {"command": "x", "env": {"TOKEN": "sk-secret-1"}})");
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message().find("sk-secret-1"), std::string::npos);
}

TEST(McpConfig, AListUnderMcpServersIsOneInvalidEntryOfThatName) {
  TempDir dir;
  auto map = readText(dir, R"({"mcpServers": [{"command": "x", "args": []}]})");
  ASSERT_TRUE(map.ok());
  // Since the value is a list, the root object itself is taken as the map and its one key becomes
  // a server name. Reading still succeeds; parseMcpServers then refuses the entry because it is
  // not an object.
  EXPECT_EQ(names(*map), std::vector<std::string>{"mcpServers"});
  EXPECT_FALSE(parseMcpServers(*map).ok());
}

// Each case has one reason to fail, and expect names the key or word that the message must contain
// for it. "restart.enabled" also pins the prefix given to nested keys.
TEST(McpConfig, EntriesThatFitNeitherFormFailTheWholeMap) {
  struct Case {
    const char* entry;
    const char* expect;  // part of the message
  };
  const Case cases[] = {
      {R"({"command": "srv"})", "args"},
      {R"({"command": "srv", "args": "--fast"})", "args"},
      {R"({"command": "srv", "args": [1]})", "args"},
      {R"({"command": "srv", "args": [], "stderr": "console"})", "stderr"},
      {R"({"command": "srv", "args": [], "env": {"A": 1}})", "env"},
      {R"({"transport": "stdio", "args": []})", "command"},
      {R"({"url": "not a url"})", "url"},
      {R"({"url": "ftp://host/mcp"})", "url"},
      {R"({"type": "sse"})", "url"},
      {R"({"url": "http://h/mcp", "headers": {"X": true}})", "headers"},
      {R"({"url": "http://h/mcp", "automaticSSEFallback": "no"})", "automaticSSEFallback"},
      {R"({"transport": "websocket", "url": "http://h/mcp"})", "websocket"},
      {R"({"args": []})", "command"},
      {R"({"command": "srv", "args": [], "defaultToolTimeout": 0})", "defaultToolTimeout"},
      {R"({"command": "srv", "args": [], "outputHandling": "model"})", "outputHandling"},
      {R"({"command": "srv", "args": [], "outputHandling": {"video": "content"}})", "video"},
      {R"({"command": "srv", "args": [], "restart": {"enabled": "yes"}})", "restart.enabled"},
      {R"("srv --stdio")", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The valid entry comes first, which shows that one good server does not save the map and that
    // the message names the failing server.
    McpServerMap map = {{"good", Json::parse(R"({"command": "ok", "args": []})")}, {"bad", Json::parse(c.entry)}};
    auto parsed = parseMcpServers(map);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find("\"bad\""), std::string::npos) << parsed.error().message();
    EXPECT_NE(parsed.error().message().find(c.expect), std::string::npos) << parsed.error().message();
  }
}

// One map covers both kinds of connection, given and omitted settings, and both forms of
// "outputHandling". The extra "unknownKey" shows that keys the parser does not know are ignored.
TEST(McpConfig, EntriesAreReadWithTheirDefaults) {
  McpServerMap map = {
      {"local", Json::parse(R"({"command": "node", "args": ["srv.js"], "env": {"B": "2", "A": "1"}, "cwd": "/tmp",
                                "stderr": "overlapped", "restart": {"enabled": true, "maxAttempts": 2},
                                "defaultToolTimeout": 1500, "unknownKey": 1})")},
      {"remote", Json::parse(R"({"url": "https://h.example/mcp", "headers": {"Authorization": "Bearer t"}})")},
      {"legacy", Json::parse(R"({"type": "sse", "url": "http://h/sse", "outputHandling": "artifact"})")},
      {"typed", Json::parse(R"({"transport": "http", "url": "http://h/mcp", "automaticSSEFallback": false,
                                "outputHandling": {"resource": "content", "image": "artifact"}})")},
  };
  auto parsed = parseMcpServers(map);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 4u);

  // Results are picked by index because the parsed list follows the map order. std::get throws if
  // the entry was read as the other kind of connection.
  const auto& local = std::get<StdioConnection>((*parsed)[0].connection);
  EXPECT_EQ(local.params.command, "node");
  EXPECT_EQ(local.params.args, std::vector<std::string>{"srv.js"});
  ASSERT_TRUE(local.params.env);
  EXPECT_EQ(local.params.env->front().first, "B") << "env keeps the file's order";
  EXPECT_EQ(local.params.cwd.value_or(""), "/tmp");
  // "overlapped" is accepted as another word for "pipe".
  EXPECT_EQ(local.params.stderrMode, StderrMode::Pipe);
  EXPECT_TRUE(local.restart.enabled);
  EXPECT_EQ(local.restart.maxAttempts.value_or(0), 2);
  EXPECT_EQ((*parsed)[0].defaultToolTimeout.value_or(0), 1500);
  EXPECT_TRUE((*parsed)[0].outputHandling.toModel("text"));
  EXPECT_FALSE((*parsed)[0].outputHandling.toModel("resource")) << "resources are kept aside by default";

  const auto& remote = std::get<HttpConnection>((*parsed)[1].connection);
  EXPECT_FALSE(remote.sseOnly);
  EXPECT_TRUE(remote.automaticSSEFallback);
  ASSERT_EQ(remote.params.headers.size(), 1u);
  // The local entry above sets "stderr", so the default needs a minimal entry of its own.
  EXPECT_EQ(std::get<StdioConnection>(
                parseMcpServers({{"s", Json::parse(R"({"command":"x","args":[]})")}})->front().connection)
                .params.stderrMode,
            StderrMode::Inherit);

  EXPECT_TRUE(std::get<HttpConnection>((*parsed)[2].connection).sseOnly);
  // Text is content by default, so this shows that the single word "artifact" changes every kind.
  EXPECT_FALSE((*parsed)[2].outputHandling.toModel("text"));
  EXPECT_FALSE(std::get<HttpConnection>((*parsed)[3].connection).automaticSSEFallback);
  // The object form turns two defaults around: resources go to the model and images are kept
  // aside.
  EXPECT_TRUE((*parsed)[3].outputHandling.toModel("resource"));
  EXPECT_FALSE((*parsed)[3].outputHandling.toModel("image"));
}

TEST(McpConfig, PathComesFromTheEnvironmentOrTheHomeFolder) {
  // Builds a fake environment that knows one variable. The inner lambda captures the value by
  // copy, because it is used after envWith has returned.
  auto envWith = [](std::optional<std::string> value) {
    return [value](const std::string& name) -> std::optional<std::string> {
      if (name == "MCP_CONFIG_PATH") return value;
      return std::nullopt;
    };
  };
  // The folder name is spelled out here instead of using the shared constant, so a change of that
  // constant shows up as a failure.
  std::string home = (files::home_dir().value_or(std::filesystem::path()) / ".tavik" / "mcp-servers.json").string();
  EXPECT_EQ(resolveMcpConfigPath(envWith(std::nullopt)), home);
  EXPECT_EQ(resolveMcpConfigPath(envWith("   ")), home);
  EXPECT_EQ(resolveMcpConfigPath(envWith(" /etc/tavik/mcp.json ")), "/etc/tavik/mcp.json");
  EXPECT_EQ(resolveMcpConfigPath(envWith("conf/mcp.json")),
            (std::filesystem::current_path() / "conf/mcp.json").string());
}

}  // namespace

/*
 * Turns the MCP server list on disk into typed connection settings. The path comes first, then the
 * file is read into an ordered list of raw JSON entries, then parseMcpServers checks those and
 * builds the typed ones. Reading is lenient about what an entry holds, while parsing is strict, so
 * a badly shaped entry passes the former and is refused by the latter. EntryReader does the
 * checking: read() settles the transport, hands over to stdio() or remote(), then adds the
 * settings both share. Failures travel as base::Result values, and the first one ends the parse.
 */
#include "deep_agent/mcp/config.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "fs/folders.hpp"
#include "http/url.hpp"

namespace deep_agent::mcp {

namespace fs = std::filesystem;
using base::Errc;

const McpServerMap DEFAULT_MCP_SERVERS = {};

// A kind that is not in the map counts as content, so only an explicit Artifact mapping holds a
// part back: "video" gives true, while "resource" gives false under the defaults.
bool OutputHandling::toModel(const std::string& kind) const {
  auto it = byKind.find(kind);
  return it == byKind.end() || it->second == Target::Content;
}

std::string resolveMcpConfigPath(const llm::EnvLookup& env) {
  // Trimming comes before the emptiness test, so a value of blanks counts as unset.
  std::string given(base::utf8::trim(env("MCP_CONFIG_PATH").value_or("")));
  if (given.empty())
    return (files::home_dir().value_or(fs::path()) / files::kTavikFolder / "mcp-servers.json").string();
  fs::path p(given);
  if (p.is_absolute()) return p.string();
  // The error_code overload does not throw when the working folder cannot be determined; the
  // relative path is then returned as given. With /work as the folder, "conf/mcp.json" becomes
  // "/work/conf/mcp.json".
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? p.string() : (cwd / p).string();
}

base::Result<McpServerMap> readMcpConfig(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // An error here means it is unknown whether the file exists, for example because a parent
    // folder may not be searched. That must not pass for a missing file, which counts as a valid
    // empty setup.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return base::fail(fmt::format("cannot read {}: {}", path, ec.message()), Errc::Io);
    return McpServerMap(DEFAULT_MCP_SERVERS);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("cannot read {}", path), Errc::Io);
  std::stringstream text;
  // An empty file inserts no characters, which sets failbit on text and not on in. It therefore
  // gets past the bad() check and is reported as invalid JSON.
  text << in.rdbuf();
  if (in.bad()) return base::fail(fmt::format("cannot read {}", path), Errc::Io);
  Json root = Json::parse(text.str(), nullptr, false);
  // The message never quotes the file: it may hold keys in its headers or env.
  if (root.is_discarded()) return base::fail(fmt::format("{} is not valid JSON", path), Errc::InvalidInput);

  McpServerMap servers = DEFAULT_MCP_SERVERS;
  // Points into root, so root has to stay alive and unchanged until the loop below is done.
  const Json* map = nullptr;
  if (root.is_object())
    map = root.contains("mcpServers") && root["mcpServers"].is_object() ? &root["mcpServers"] : &root;
  if (!map) return servers;
  for (const auto& [name, entry] : map->items()) {
    // An entry with the name of a built-in server replaces it in place; other names are appended,
    // so the order of the file is kept.
    auto it = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.first == name; });
    if (it != servers.end())
      it->second = entry;
    else
      servers.emplace_back(name, entry);
  }
  return servers;
}

namespace {

// Holds references only, so it must not outlive the map element it was made from.
struct EntryReader {
  const std::string& name;
  const Json& entry;

  base::Error bad(const std::string& what) const {
    return base::Error(fmt::format("invalid MCP server entry \"{}\": {}", name, what), Errc::InvalidInput);
  }

  // Tells three cases apart: an absent key gives an empty optional, a string gives its value, and
  // anything else fails, including null. The contains() test has to come first because operator[]
  // on a const object needs the key to exist.
  base::Result<std::optional<std::string>> text(const char* key) const {
    if (!entry.contains(key)) return std::optional<std::string>();
    if (!entry[key].is_string()) return bad(fmt::format("\"{}\" must be a text", key));
    return std::optional<std::string>(entry[key].get<std::string>());
  }

  // Takes the object to look in, so it serves nested settings too; where is the prefix for the
  // message, as in "restart." plus "enabled". Nothing is converted: "yes" and 1 both fail.
  base::Result<std::optional<bool>> boolean(const Json& obj, const char* key, const std::string& where) const {
    if (!obj.contains(key)) return std::optional<bool>();
    if (!obj[key].is_boolean()) return bad(fmt::format("\"{}{}\" must be true or false", where, key));
    return std::optional<bool>(obj[key].get<bool>());
  }

  // Fractions are accepted and cut towards zero, so 2.9 gives 2. Limits on the value are up to the
  // caller, as with defaultToolTimeout in read().
  base::Result<std::optional<int64_t>> number(const Json& obj, const char* key, const std::string& where) const {
    if (!obj.contains(key)) return std::optional<int64_t>();
    if (!obj[key].is_number()) return bad(fmt::format("\"{}{}\" must be a number", where, key));
    return std::optional<int64_t>(static_cast<int64_t>(obj[key].get<double>()));
  }

  // The pairs stay in a vector to keep the order of the file. An absent key gives an empty
  // optional, but {} gives a present, empty list.
  base::Result<std::optional<std::vector<std::pair<std::string, std::string>>>> texts(const char* key) const {
    using Out = std::optional<std::vector<std::pair<std::string, std::string>>>;
    if (!entry.contains(key)) return Out();
    if (!entry[key].is_object()) return bad(fmt::format("\"{}\" must be an object of texts", key));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : entry[key].items()) {
      if (!v.is_string()) return bad(fmt::format("\"{}\" must be an object of texts", key));
      out.emplace_back(k, v.get<std::string>());
    }
    return Out(std::move(out));
  }

  base::Result<RetryPolicy> retry(const char* key) const {
    RetryPolicy p;
    if (!entry.contains(key)) return p;
    const Json& r = entry[key];
    if (!r.is_object()) return bad(fmt::format("\"{}\" must be an object", key));
    std::string where = std::string(key) + ".";
    auto enabled = boolean(r, "enabled", where);
    if (!enabled.ok()) return std::move(enabled).error();
    auto attempts = number(r, "maxAttempts", where);
    if (!attempts.ok()) return std::move(attempts).error();
    auto delay = number(r, "delayMs", where);
    if (!delay.ok()) return std::move(delay).error();
    // Retrying has to be switched on explicitly: {"maxAttempts": 2} keeps the 2 but leaves enabled
    // false.
    p.enabled = enabled->value_or(false);
    p.maxAttempts = *attempts;
    p.delayMs = *delay;
    return p;
  }

  base::Result<OutputHandling> output() const {
    OutputHandling h;
    if (!entry.contains("outputHandling")) return h;
    const Json& o = entry["outputHandling"];
    // Comparing a JSON value of another type with a text is simply false, so numbers or nested
    // objects end up as nullopt.
    auto target = [&](const Json& v) -> std::optional<OutputHandling::Target> {
      if (v == "content") return OutputHandling::Target::Content;
      if (v == "artifact") return OutputHandling::Target::Artifact;
      return std::nullopt;
    };
    if (o.is_string()) {
      auto t = target(o);
      if (!t) return bad("\"outputHandling\" must be \"content\", \"artifact\" or an object");
      // The short form overwrites every kind in the default map, so "artifact" keeps even text
      // away from the model.
      for (auto& [kind, v] : h.byKind) v = *t;
      return h;
    }
    if (!o.is_object()) return bad("\"outputHandling\" must be \"content\", \"artifact\" or an object");
    for (const auto& [kind, v] : o.items()) {
      auto t = target(v);
      // The default map doubles as the list of accepted kinds. The count() test must precede the
      // assignment, since operator[] would insert an unknown kind such as "video". Kinds that are
      // not named keep their default.
      if (!h.byKind.count(kind) || !t)
        return bad(fmt::format("\"outputHandling.{}\" is not a part kind mapped to \"content\" or \"artifact\"", kind));
      h.byKind[kind] = *t;
    }
    return h;
  }

  base::Result<StdioConnection> stdio() const {
    StdioConnection c;
    c.params.serverName = name;
    auto command = text("command");
    if (!command.ok()) return std::move(command).error();
    // The outer * opens the Result and the inner one the optional, so a missing command and an
    // empty one are refused alike.
    if (!*command || (*command)->empty()) return bad("a local server needs a \"command\"");
    c.params.command = **command;
    if (!entry.contains("args")) return bad("a local server needs \"args\" (a list, which may be empty)");
    if (!entry["args"].is_array()) return bad("\"args\" must be a list of texts");
    for (const auto& a : entry["args"]) {
      if (!a.is_string()) return bad("\"args\" must be a list of texts");
      c.params.args.push_back(a.get<std::string>());
    }
    auto env = texts("env");
    if (!env.ok()) return std::move(env).error();
    // Stays optional, so an absent "env" can still be told from an empty one.
    c.params.env = std::move(env).value();
    auto cwd = text("cwd");
    if (!cwd.ok()) return std::move(cwd).error();
    c.params.cwd = *cwd;
    auto encoding = text("encoding");
    if (!encoding.ok()) return std::move(encoding).error();
    c.params.encoding = *encoding;
    auto err = text("stderr");
    if (!err.ok()) return std::move(err).error();
    std::string mode = err->value_or("inherit");
    if (mode == "inherit")
      c.params.stderrMode = StderrMode::Inherit;
    else if (mode == "pipe" || mode == "overlapped")
      c.params.stderrMode = StderrMode::Pipe;
    else if (mode == "ignore")
      c.params.stderrMode = StderrMode::Ignore;
    else
      return bad("\"stderr\" must be one of \"overlapped\", \"pipe\", \"ignore\", \"inherit\"");
    auto restart = retry("restart");
    if (!restart.ok()) return std::move(restart).error();
    c.restart = *restart;
    return c;
  }

  base::Result<HttpConnection> remote(const std::string& kind) const {
    HttpConnection c;
    c.params.serverName = name;
    c.sseOnly = kind == "sse";
    auto url = text("url");
    if (!url.ok()) return std::move(url).error();
    if (!*url) return bad("a remote server needs a \"url\"");
    // Parsed only as a check; the text is stored as written, and the transports parse it again in
    // start().
    if (!http::parse_url(**url).ok()) return bad("\"url\" must be an absolute http or https URL");
    c.params.url = **url;
    auto headers = texts("headers");
    if (!headers.ok()) return std::move(headers).error();
    if (*headers) c.params.headers = std::move(**headers);
    auto fallback = boolean(entry, "automaticSSEFallback", "");
    if (!fallback.ok()) return std::move(fallback).error();
    c.automaticSSEFallback = fallback->value_or(true);
    auto reconnect = retry("reconnect");
    if (!reconnect.ok()) return std::move(reconnect).error();
    c.reconnect = *reconnect;
    return c;
  }

  base::Result<McpServerEntry> read() const {
    if (!entry.is_object()) return bad("an entry must be an object");
    std::optional<std::string> kind;
    // "transport" wins over "type": once it is found, "type" is not looked at, not even for its
    // type.
    for (const char* key : {"transport", "type"}) {
      if (!entry.contains(key)) continue;
      if (!entry[key].is_string()) return bad(fmt::format("\"{}\" must be a text", key));
      kind = entry[key].get<std::string>();
      break;
    }
    if (kind && *kind != "stdio" && *kind != "http" && *kind != "sse")
      return bad(fmt::format("unknown transport \"{}\"", *kind));
    // Without a named transport the keys decide, and "command" is tested before "url", so an entry
    // with both is a local server.
    if (!kind) {
      if (entry.contains("command"))
        kind = "stdio";
      else if (entry.contains("url"))
        kind = "http";
      else
        return bad("an entry needs a \"command\" (local server) or a \"url\" (remote server)");
    }
    McpServerEntry out;
    out.name = name;
    if (*kind == "stdio") {
      auto c = stdio();
      if (!c.ok()) return std::move(c).error();
      out.connection = std::move(c).value();
    } else {
      auto c = remote(*kind);
      if (!c.ok()) return std::move(c).error();
      out.connection = std::move(c).value();
    }
    auto timeout = number(entry, "defaultToolTimeout", "");
    if (!timeout.ok()) return std::move(timeout).error();
    // Compares the number before its fraction is cut: 0.5 fails, 1.5 passes and is stored as 1. An
    // absent key skips the check.
    if (*timeout && entry["defaultToolTimeout"].get<double>() < 1)
      return bad("\"defaultToolTimeout\" must be at least 1");
    out.defaultToolTimeout = *timeout;
    auto handling = output();
    if (!handling.ok()) return std::move(handling).error();
    out.outputHandling = std::move(handling).value();
    return out;
  }
};

}  // namespace

base::Result<std::vector<McpServerEntry>> parseMcpServers(const McpServerMap& servers) {
  std::vector<McpServerEntry> out;
  for (const auto& [name, entry] : servers) {
    // The reader binds to the name and entry inside servers, and the result owns its data, so the
    // returned list does not depend on the map.
    auto e = EntryReader{name, entry}.read();
    if (!e.ok()) return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  return out;
}

}  // namespace deep_agent::mcp

/*
 * Turns agent files into JSON and text and back, normalises the paths used as their keys, and
 * provides the backend that picks a home for a path. A read, write or listing first asks `routed`
 * for a store key: with a key it goes to the shared store as JSON, without one to the thread's map
 * as a FileData. The backend doesn't normalise, so callers must pass paths through
 * `normalizeAgentPath` first, or one file could end up under two keys.
 */
#include "deep_agent/agent/file_backend.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace deep_agent::agent {

using nlohmann::json;
using nlohmann::ordered_json;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const StoreNamespace kFileNamespace = {"tavik", "fs"};

ordered_json fileDataToJson(const FileData& file) {
  ordered_json out;
  out["content"] = file.content;
  out["created_at"] = file.created_at;
  out["modified_at"] = file.modified_at;
  return out;
}

// One line that is not a string rejects the whole value, so a file is never read back in part.
// Missing times become empty strings.
std::optional<FileData> fileDataFromJson(const json& v) {
  if (!v.is_object() || !v.contains("content") || !v["content"].is_array()) return std::nullopt;
  FileData out;
  for (const auto& line : v["content"]) {
    if (!line.is_string()) return std::nullopt;
    out.content.push_back(line.get<std::string>());
  }
  out.created_at = v.value("created_at", "");
  out.modified_at = v.value("modified_at", "");
  return out;
}

std::string fileText(const FileData& file) {
  std::string out;
  for (size_t i = 0; i < file.content.size(); ++i) {
    if (i) out.push_back('\n');
    out += file.content[i];
  }
  return out;
}

// The inverse of `fileText`. The list is never empty: "" gives one empty line, and "a\n" gives "a"
// and "", which keeps the final line feed when the lines are joined again.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

base::Result<std::string> normalizeAgentPath(std::string_view path) {
  auto refuse = [&](const char* why) {
    return base::fail(fmt::format("Invalid path '{}': {}", path, why), base::Errc::InvalidParams);
  };
  if (path.empty()) return refuse("the path is empty");
  if (path.find('\0') != std::string_view::npos) return refuse("the path holds a NUL character");
  if (path.front() == '~') return refuse("paths start at \"/\"");
  std::string out;
  size_t i = 0;
  // Empty and "." segments are dropped, so "/a//./b/" becomes "/a/b". Only a segment that is
  // exactly ".." is refused; "..." is an ordinary name. After the last segment `i` is one past the
  // size, which ends the loop.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") return refuse("\"..\" is not allowed");
    if (!seg.empty() && seg != ".") {
      out.push_back('/');
      out.append(seg);
    }
    i = slash + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

namespace {

// The store's key of a routed path: the prefix cut off and "/" in front of the rest.
std::optional<std::string> storeKey(const std::string& path) {
  // Both prefixes end in a slash, so "/memories/a" becomes "/a" while a plain "/memories" is not
  // routed.
  for (std::string_view prefix : {MEMORIES_PREFIX, CACHE_PREFIX})
    if (path.starts_with(prefix)) return "/" + path.substr(prefix.size());
  return std::nullopt;
}

class HybridBackend final : public FileBackend {
 public:
  explicit HybridBackend(StateAndStore s) : s_(s) {}

  std::optional<FileData> get(const std::string& path) const override {
    if (auto key = routed(path)) {
      auto v = s_.store->get(kFileNamespace, *key);
      if (!v) return std::nullopt;
      return fileDataFromJson(json(*v));
    }
    auto it = s_.files->find(path);
    if (it == s_.files->end()) return std::nullopt;
    return it->second;
  }

  void put(const std::string& path, FileData file) override {
    if (auto key = routed(path)) {
      s_.store->put(kFileNamespace, *key, fileDataToJson(file));
      return;
    }
    (*s_.files)[path] = std::move(file);
  }

  std::vector<std::pair<std::string, FileData>> files(const std::string& folder) const override {
    std::vector<std::pair<std::string, FileData>> out;
    // A search of a routed folder sees the store under the prefix it was asked with; a search of
    // the whole tree sees the store once, under /memories/.
    std::optional<std::string> routedFolder = routed(folder);
    if (!routedFolder) {
      // Paths that share a prefix are neighbours in the ordered map, so the walk starts at the
      // first candidate and stops at the first path outside the folder.
      for (auto it = s_.files->lower_bound(folder); it != s_.files->end() && it->first.starts_with(folder); ++it)
        out.emplace_back(*it);
    }
    if (s_.store && (routedFolder || folder == "/")) {
      std::string shown = folder.starts_with(CACHE_PREFIX) ? std::string(CACHE_PREFIX) : std::string(MEMORIES_PREFIX);
      // For "/memories/docs/" the key prefix is "/docs/", and the key "/docs/x" is shown as
      // "/memories/docs/x". Entries that do not parse as files are left out.
      std::string keyPrefix = routedFolder.value_or("/");
      for (auto& [key, value] : s_.store->list(kFileNamespace)) {
        if (!key.starts_with(keyPrefix)) continue;
        if (auto file = fileDataFromJson(json(value))) out.emplace_back(shown + key.substr(1), std::move(*file));
      }
      // Store entries were added after the thread's files, so only a sort brings both into the
      // path order the interface promises.
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return out;
  }

 private:
  std::optional<std::string> routed(const std::string& path) const {
    if (!s_.store) return std::nullopt;
    return storeKey(path);
  }

  StateAndStore s_;
};

}  // namespace

std::unique_ptr<FileBackend> createHybridBackend(StateAndStore stateAndStore) {
  return std::make_unique<HybridBackend>(stateAndStore);
}

}  // namespace deep_agent::agent

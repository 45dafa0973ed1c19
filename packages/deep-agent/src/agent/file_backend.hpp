#pragma once
// The agent's files. A path the model gives is a key of this backend, never a path on disk: it
// is normalised to "/a/b" form and refused when it holds ".." or begins with "~", so nothing the
// model writes can reach a file of the machine. `createHybridBackend` routes by prefix:
//   - "/memories/..." and "/cache/..." live in the process's memory store under the namespace
//     ["tavik", "fs"] with the prefix cut off ("/memories/a" and "/cache/a" are one file) and are
//     lost when the core service stops;
//   - every other path lives in the thread's own file map, which the checkpoints save.
//
// Thread: the core's event loop. The backend keeps raw pointers into the state it was made with
// (Requires: the file map outlives it); the framework makes a new one for each use.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "deep_agent/agent/memory_store.hpp"

namespace deep_agent::agent {

inline constexpr std::string_view MEMORIES_PREFIX = "/memories/";
inline constexpr std::string_view CACHE_PREFIX = "/cache/";
extern const StoreNamespace kFileNamespace;  // ["tavik", "fs"]

struct FileData {
  std::vector<std::string> content;  // lines, without their line feeds
  std::string created_at;            // ISO 8601
  std::string modified_at;
  bool operator==(const FileData&) const = default;
};
using FileMap = std::map<std::string, FileData>;

nlohmann::ordered_json fileDataToJson(const FileData& file);
std::optional<FileData> fileDataFromJson(const nlohmann::json& value);
// The file's text: its lines joined by line feeds; and the lines of a text.
std::string fileText(const FileData& file);
std::vector<std::string> splitLines(std::string_view text);

// "/a/b" for "a/b", "/a//b/", "/./a/b"; fails (Errc::InvalidParams) for an empty path, one with a
// ".." segment, one beginning with "~", or one holding a NUL.
base::Result<std::string> normalizeAgentPath(std::string_view path);

// The current time as ISO 8601 with milliseconds in UTC ("2025-01-31T12:00:00.000Z").
std::string isoNow();

class FileBackend {
 public:
  virtual ~FileBackend() = default;
  // Requires: normalised paths (normalizeAgentPath).
  virtual std::optional<FileData> get(const std::string& path) const = 0;
  virtual void put(const std::string& path, FileData file) = 0;
  // Every file under a folder ("/" or "/a/b/"), in path order.
  virtual std::vector<std::pair<std::string, FileData>> files(const std::string& folder) const = 0;
};

struct StateAndStore {
  FileMap* files = nullptr;      // the thread's files
  MemoryStore* store = nullptr;  // null: the routed prefixes stay in the thread as well
};

std::unique_ptr<FileBackend> createHybridBackend(StateAndStore stateAndStore);

}  // namespace deep_agent::agent

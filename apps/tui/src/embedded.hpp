#pragma once
// The files `tavik` carries inside its executable, and writing the core service out of it.
// The table holds one entry, "tavik-core": a stripped copy of the core service executable,
// assembled into the binary at build time with its size and SHA-256 (computed by the build, so a
// damaged executable or a tampered written-out copy is caught before it runs). A build without
// the core (a test binary, say) has an empty table.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace tavik {

struct EmbeddedFile {
  std::string_view name;  // relative path with forward slashes
  std::optional<uint64_t> last_modified;
  std::optional<uint64_t> created;
  std::array<uint8_t, 32> hash{};  // SHA-256 of data
  std::span<const uint8_t> data;
};

// Name of the core's entry in the table, and of the file written out in the runtime folder.
inline constexpr std::string_view kCoreEntryName = "tavik-core";
inline constexpr std::string_view kBundleFileName = "tavik-core";

// The table, sorted by name (bytes compared unsigned, a prefix first).
std::span<const EmbeddedFile> embedded_files();

// Backslashes count as forward slashes; nothing else is normalised.
const EmbeddedFile* lookup_embedded_file(std::string_view name);
const EmbeddedFile* lookup_embedded_file(std::span<const EmbeddedFile> table, std::string_view name);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// Writes the core entry to `runtime_dir`/tavik-core, executable by the user alone, and checks
// the written file's SHA-256. The folder must belong to the user and be writable by nobody else;
// the file goes to a fresh temporary name (O_EXCL, no symlink followed) and is renamed over the
// target, so a core still running from the old file is never disturbed ("text file busy").
// Errors: "failed to create {}", "runtime folder {} ...", "embedded tavik-core not found; run ...",
// "failed to write {}", "written core service {} does not match its SHA-256".
base::Result<std::filesystem::path> extract_core_bundle(const std::filesystem::path& runtime_dir,
                                                        std::span<const EmbeddedFile> table);
base::Result<std::filesystem::path> extract_core_bundle(const std::filesystem::path& runtime_dir);

}  // namespace tavik

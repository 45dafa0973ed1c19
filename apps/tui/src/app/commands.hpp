#pragma once
// Slash commands and the command palette: their tables, the parser, the popup's matching and the
// palette's filter and groups. What each command does to the state is in commands.cpp.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavik {

struct SlashCommand {
  const char* name;  // with its leading "/"
  const char* description;
};

inline constexpr size_t kSlashCount = 11;
inline constexpr size_t kNoSlashCommand = 11;
inline constexpr size_t kSlashQuit = 10;
extern const std::array<SlashCommand, kSlashCount> SLASH_COMMANDS;

struct PaletteEntry {
  const char* label;
  const char* description;
  std::vector<const char*> keywords;  // lower case
  size_t group;
};

inline constexpr size_t kPaletteCount = 15;
inline constexpr size_t kNoPaletteEntry = 15;
extern const std::array<PaletteEntry, kPaletteCount> PALETTE_ENTRIES;  // by entry id
extern const std::array<size_t, kPaletteCount> PALETTE_ORDER;          // display order (group order)
extern const std::array<const char*, 5> GROUP_NAMES;

// Command number of a typed command line: trimmed, leading slashes dropped, ASCII case ignored;
// kNoSlashCommand when no name matches exactly.
size_t parse_slash_command(std::string_view text);

// Entry ids matching the query (label, description or a keyword contains it, ASCII case ignored),
// in display order; a blank query matches all.
std::vector<size_t> palette_filter(std::string_view query);

}  // namespace tavik

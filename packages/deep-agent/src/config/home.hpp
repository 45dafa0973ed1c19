#pragma once
// Where the user's tavik folder lies, and how its folders are made: `~/.tavik` holds credentials
// and chat history, so every folder this program creates is readable by its owner alone.

#include <filesystem>
#include <string>

namespace deep_agent {

// "~/.tavik" below the home folder.
inline constexpr const char* TAVIK_DIR_NAME = ".tavik";

// $HOME when set and not empty, else the passwd entry's home folder; empty when neither is known.
std::filesystem::path homeDirectory();

// Creates `dir` and every missing folder above it with mode 0700 (folders that already exist are
// left as they are). Returns false when `dir` does not exist as a folder afterwards.
bool createPrivateDirectories(const std::filesystem::path& dir);

}  // namespace deep_agent

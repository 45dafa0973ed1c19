#pragma once
// `tavik --doctor`: a plain console report on the settings file and folders, independent of the
// launch check. Reads the settings file named by TAVIK_CONFIG_PATH (or ~/.tavik/settings.json)
// and, when that is another file, also ~/.tavik/settings.json, which the start-up check and the
// theme and watchlist always read.

#include <string>
#include <vector>

namespace tavik {

// True when any argument, the program's name included, is exactly "--doctor" or "-d".
bool wants_doctor(const std::vector<std::string>& args);

// Prints the report on `out_fd` (and the home-folder error on `err_fd`); returns the exit status:
// 0 without issues, 1 with issues or without a home folder.
int run_doctor(int out_fd, int err_fd);

}  // namespace tavik

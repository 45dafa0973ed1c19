#pragma once
// A fake core service for launcher tests. The test binary doubles as the core: the launcher
// writes the binary out and spawns it, and when the variable TAVIK_FAKE_CORE is set the copy acts
// as the core instead of running tests. Modes:
//   ready            listen on TAVIK_RPC_HOST:TAVIK_RPC_PORT and accept connections until killed
//   exit:N           print a line on stderr and exit with status N at once
//   accept-exit:N    listen, accept one connection, exit with status N
//   exit-later:MS:N  listen (without accepting), exit with status N after MS milliseconds
//   silent           never listen; sleep until killed
// With TAVIK_FAKE_CORE_ENV_FILE set, the environment it got is written there (one entry a line),
// then FAKE_CORE_PID=<its pid>, before anything else.

#include <cstdint>
#include <span>
#include <vector>

namespace support {

// Call from a static initializer of the test binary; never returns in a fake core.
int startup_fake_core_main_if_asked();

// The running binary's bytes, to put in the launcher's table of embedded files.
const std::vector<uint8_t>& startup_own_executable();

}  // namespace support

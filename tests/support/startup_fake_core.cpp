#include "support/startup_fake_core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

extern char** environ;

namespace support {
namespace {

int listen_on_rpc_address() {
  const char* host = std::getenv("TAVIK_RPC_HOST");
  const char* port = std::getenv("TAVIK_RPC_PORT");
  if (!host || !port) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

}  // namespace

int startup_fake_core_main_if_asked() {
  const char* mode = std::getenv("TAVIK_FAKE_CORE");
  if (!mode) return 0;
  if (const char* f = std::getenv("TAVIK_FAKE_CORE_ENV_FILE")) {
    // The stream closes at the end of this block, so the file is complete before any _exit, which
    // would skip its destructor.
    std::ofstream out(f);
    for (char** e = environ; *e; ++e) out << *e << "\n";
    out << "FAKE_CORE_PID=" << ::getpid() << "\n";
  }
  std::string m = mode;
  if (m.rfind("exit:", 0) == 0) {
    std::fprintf(stderr, "fake core failing on purpose\n");
    ::_exit(std::atoi(m.c_str() + 5));
  }
  if (m == "silent") {
    for (;;) ::pause();
  }
  int fd = listen_on_rpc_address();
  if (fd < 0) ::_exit(97);
  std::printf("fake core listening\n");
  // Needed because _exit does not flush stdio, and stdout is buffered when it is not a terminal.
  std::fflush(stdout);
  if (m.rfind("exit-later:", 0) == 0) {
    // exit-later:MS:CODE
    int ms = std::atoi(m.c_str() + 11);
    // For "exit-later:200:3", atoi reads 200 from offset 11 and stops at the colon at 14; the
    // status 3 follows it. Without a second colon the status is 1.
    auto colon = m.find(':', 11);
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::_exit(colon == std::string::npos ? 1 : std::atoi(m.c_str() + colon + 1));
  }
  if (m.rfind("accept-exit:", 0) == 0) {
    int c = ::accept(fd, nullptr, nullptr);
    ::close(c);
    ::_exit(std::atoi(m.c_str() + 12));
  }
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

const std::vector<uint8_t>& startup_own_executable() {
  // One read of the whole file: a sanitizer build of a test binary is ~200 MB, and reading it a
  // byte at a time took longer than the tests' deadlines.
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg gives the size; a failed open gives -1, which
    // becomes an empty vector.
    std::vector<uint8_t> out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return out;
  }();
  return bytes;
}

}  // namespace support

#pragma once
// A raw TCP client for tests of newline-delimited protocols: sends exact bytes and reads lines
// under a deadline, so a server that never answers fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

class LineClient {
 public:
  LineClient() = default;
  ~LineClient();
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  static LineClient connect(uint16_t port);
  bool connected() const { return fd_ >= 0; }

  // Writes every byte; false when the connection is gone.
  bool send(std::string_view bytes);
  // The next line without its line feed; none on time-out or when the peer closed first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closes (EOF or reset) within the time, with no further line before it.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when nothing at all arrives within the time (the connection may stay open).
  bool quietFor(std::chrono::milliseconds time);
  void shutdownWrite();
  void close();

 private:
  // Reads more bytes into buffer_: 1 got some, 0 EOF, -1 error, -2 time-out.
  int fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace test_support

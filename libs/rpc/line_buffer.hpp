#pragma once
// Line framing of newline-delimited JSON: one compact JSON text and "\n" per message. The writing
// side (encode_json, encode_line) is shared by every writer of such lines: both programs' RPC
// traffic, the MCP stdio transport and the core's log. LineBuffer is the reading side of a client
// (the front end's RPC client, the MCP stdio transport); the core's listener decodes requests with
// its own rules (UTF-8 across reads, trimmed lines, an over-long line skipped, not fatal).
// LineBuffer splits received bytes into lines without any I/O of its own, so tests feed it bytes
// split at every offset.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rpc {

// Longest line either side accepts; a peer that sends more without a line feed is refused
// instead of growing the buffer without bound.
inline constexpr size_t kMaxLineBytes = 64u << 20;
// Size of one socket read.
inline constexpr size_t kReadChunk = 8192;

// Compact JSON and "\n". Strings that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes, so writing never fails. nlohmann::json orders keys by byte order, which is what the
// front end's lines need; ordered_json keeps the order a record gives.
std::string encode_line(const nlohmann::json& message);
std::string encode_line(const nlohmann::ordered_json& message);
// The same compact JSON without the "\n", for a writer that frames lines itself.
std::string encode_json(const nlohmann::json& message);
std::string encode_json(const nlohmann::ordered_json& message);

class LineBuffer {
 public:
  explicit LineBuffer(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Room for one read of up to `n` bytes; follow with commit() of the bytes actually read.
  std::span<char> prepare(size_t n = kReadChunk);
  void commit(size_t n);
  // Appends bytes (for callers that read into buffers of their own).
  void append(std::string_view bytes);

  // The next complete line without its "\n" (a "\r" before it is kept), or none yet.
  std::optional<std::string> pop_line();
  // True when the bytes after the last complete line exceed the line limit with no "\n" among them.
  bool overflowed() const;
  // The bytes after the last complete line: the unterminated last line at the end of a stream.
  std::string take_rest();
  bool empty() const { return data_.size() == start_; }

 private:
  void compact();

  std::string data_;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  size_t committed_ = 0;
  size_t max_line_;
};

}  // namespace rpc

#pragma once
// Cuts a connection's byte stream into request lines. Bytes are decoded as one continuous UTF-8
// stream (a character split between reads arrives whole; invalid bytes become U+FFFD); each line
// is trimmed of white space, CR included, and blank lines are dropped. A line that grows past the
// cap is reported once and skipped up to its line feed, so a peer cannot make the buffer grow
// without bound.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class LineDecoder {
 public:
  struct Item {
    enum Kind { Line, TooLong } kind;
    std::string text;  // empty for TooLong
  };

  explicit LineDecoder(size_t maxLineBytes) : max_(maxLineBytes) {}

  std::vector<Item> feed(std::string_view bytes);
  // Bytes of the line in progress (received, no line feed yet).
  size_t pendingSize() const { return buffer_.size() + pendingBytes_.size(); }

 private:
  size_t max_;
  std::string pendingBytes_;  // an unfinished UTF-8 sequence (at most 3 bytes)
  std::string buffer_;        // decoded text after the last line feed
  bool skipping_ = false;     // inside an over-long line
};

}  // namespace core

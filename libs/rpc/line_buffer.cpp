/*
 * Writes messages as single JSON lines and cuts received bytes back into lines. Bytes enter
 * through prepare() and commit(), or through append(), and pop_line() moves start_ past each line
 * it returns. The consumed prefix is erased later, on the next write.
 */
#include "rpc/line_buffer.hpp"

#include <cstring>

namespace rpc {

std::string encode_json(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_json(const nlohmann::ordered_json& message) {
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string encode_line(const nlohmann::json& message) { return encode_json(message) + '\n'; }

std::string encode_line(const nlohmann::ordered_json& message) { return encode_json(message) + '\n'; }

void LineBuffer::compact() {
  // Drop returned lines once they are the larger part, so the buffer stays linear in the data.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(0, start_);
    start_ = 0;
  }
}

// The span points into data_, so it must be filled and committed before any other call changes the
// buffer.
std::span<char> LineBuffer::prepare(size_t n) {
  compact();
  committed_ = data_.size();
  data_.resize(committed_ + n);
  return {data_.data() + committed_, n};
}

void LineBuffer::commit(size_t n) { data_.resize(committed_ + n); }

void LineBuffer::append(std::string_view bytes) {
  compact();
  data_.append(bytes);
}

std::optional<std::string> LineBuffer::pop_line() {
  const char* begin = data_.data() + start_;
  size_t avail = data_.size() - start_;
  const void* nl = scanned_ < avail ? std::memchr(begin + scanned_, '\n', avail - scanned_) : nullptr;
  if (!nl) {
    // Remembers the searched bytes, so a long line arriving in many reads is scanned once.
    scanned_ = avail;
    return std::nullopt;
  }
  size_t len = static_cast<const char*>(nl) - begin;
  std::string line(begin, len);
  start_ += len + 1;
  scanned_ = 0;
  return line;
}

bool LineBuffer::overflowed() const { return data_.size() - start_ > max_line_; }

std::string LineBuffer::take_rest() {
  std::string rest = data_.substr(start_);
  data_.clear();
  start_ = 0;
  scanned_ = 0;
  return rest;
}

}  // namespace rpc

/*
 * Turns each read into zero or more items and carries the rest over to the next call: a cut-off
 * character, the text of an unfinished line and the skip flag. Decoding comes first, so the line
 * loop sees only whole characters.
 */
#include "core/server/line_decoder.hpp"

#include "base/utf8.hpp"

namespace core {

std::vector<LineDecoder::Item> LineDecoder::feed(std::string_view bytes) {
  std::vector<Item> out;
  std::string joined;
  std::string_view data = bytes;
  if (!pendingBytes_.empty()) {
    joined = pendingBytes_ + std::string(bytes);
    pendingBytes_.clear();
    data = joined;
  }
  // Holds back a character cut off at the end of the read; sanitizing it now would replace its
  // halves separately.
  size_t complete = base::utf8::complete_prefix(data);
  pendingBytes_.assign(data.substr(complete));
  std::string_view chunk = data.substr(0, complete);
  std::string decoded;
  if (!base::utf8::valid(chunk)) {
    decoded = base::utf8::sanitize(chunk);
    // chunk now views decoded, which must therefore outlive the loop.
    chunk = decoded;
  }

  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t nl = chunk.find('\n', pos);
    std::string_view piece = chunk.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (skipping_) {
      if (nl == std::string_view::npos) break;
      skipping_ = false;
      pos = nl + 1;
      continue;
    }
    if (nl == std::string_view::npos) {
      if (buffer_.size() + piece.size() > max_) {
        buffer_.clear();
        skipping_ = true;
        out.push_back({Item::TooLong, {}});
      } else {
        buffer_.append(piece);
      }
      break;
    }
    std::string line;
    if (buffer_.empty()) {
      line.assign(piece);
    } else {
      line = std::move(buffer_);
      line.append(piece);
      buffer_.clear();
    }
    pos = nl + 1;
    // The cap applies before trimming: with a cap of 4, "abcd" plus a CR is 5 bytes and too long.
    if (line.size() > max_) {
      out.push_back({Item::TooLong, {}});
      continue;
    }
    std::string_view trimmed = base::utf8::trim(line);
    if (trimmed.empty()) continue;
    if (trimmed.size() == line.size()) {
      out.push_back({Item::Line, std::move(line)});
    } else {
      out.push_back({Item::Line, std::string(trimmed)});
    }
  }
  return out;
}

}  // namespace core

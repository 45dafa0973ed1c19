/*
 * Turns a byte stream cut at arbitrary places into server-sent events. feed splits the bytes into
 * lines and keeps an unfinished one for the next call; line stores each field, and a blank line
 * makes dispatch hand the collected event to the callback. The limit is checked on the unfinished
 * line and on the collected data, and once it is exceeded parsing stops for good.
 */
#include "http/sse.hpp"

#include <charconv>

namespace http {

SseParser::SseParser(OnEvent on_event, OnComment on_comment, size_t max_event_bytes)
    : on_event_(std::move(on_event)), on_comment_(std::move(on_comment)), max_event_bytes_(max_event_bytes) {}

bool SseParser::pending() const { return in_event_ || !partial_.empty(); }

void SseParser::feed(std::string_view bytes) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size() && !overflowed_; ++i) {
    char c = bytes[i];
    // The CR has already ended the line, so an event is delivered without waiting to see whether
    // an LF follows.
    if (c == '\n' && after_cr_) {
      // Second half of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    after_cr_ = false;
    if (c != '\r' && c != '\n') continue;
    if (partial_.empty()) {
      line(bytes.substr(start, i - start));
    } else {
      partial_.append(bytes.substr(start, i - start));
      // Moved to a local so that partial_ is already empty while callbacks run.
      std::string l = std::move(partial_);
      partial_.clear();
      line(l);
    }
    after_cr_ = c == '\r';
    start = i + 1;
  }
  if (overflowed_) return;
  if (partial_.size() + (bytes.size() - start) > max_event_bytes_) {
    overflowed_ = true;
    return;
  }
  partial_.append(bytes.substr(start));
}

void SseParser::line(std::string_view l) {
  if (first_line_) {
    first_line_ = false;
    if (l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
  }
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') {
    if (on_comment_) on_comment_(l.substr(1));
    return;
  }
  in_event_ = true;
  std::string_view name = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    name = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // The extra 1 is the line feed added below.
    if (data_.size() + value.size() + 1 > max_event_bytes_) {
      overflowed_ = true;
      return;
    }
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (name == "event") {
    event_.assign(value);
  } else if (name == "id") {
    // An id containing a NUL is ignored, and the previous one stays.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (name == "retry") {
    long long ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // Only a plain whole number counts: "1500" is taken, "1.5" and "-1" are not.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty() && value.front() != '-') retry_ = ms;
  }
  // Unknown fields are ignored.
}

void SseParser::dispatch() {
  in_event_ = false;
  if (!has_data_) {
    // An event without data is not delivered; its type does not carry over.
    event_.clear();
    retry_.reset();
    return;
  }
  SseEvent ev;
  data_.pop_back();  // the line feed after the last data line
  ev.data = std::move(data_);
  if (!event_.empty()) ev.event = std::move(event_);
  // Copied, not moved: the id carries over to later events.
  ev.id = last_id_;
  ev.retry = retry_;
  data_.clear();
  event_.clear();
  has_data_ = false;
  retry_.reset();
  on_event_(std::move(ev));
}

}  // namespace http

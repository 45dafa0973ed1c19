#pragma once
// Incremental parser of a server-sent-events stream (the text/event-stream format).
// Feed it the body as it arrives, in pieces of any size; it calls back once per complete event.
// Lines may end in CR, LF or CRLF, also when the CR and the LF arrive in different pieces.
// A line or an event larger than `max_event_bytes` stops the parser: a stream that never ends its
// line would otherwise grow without bound while it keeps the idle time-out from firing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct SseEvent {
  std::string event = "message";   // the `event` field, "message" when the event had none
  std::string data;                // `data` lines joined by "\n"
  std::string id;                  // the last `id` seen on the stream so far
  std::optional<long long> retry;  // a `retry` field of this event, in milliseconds
};

class SseParser {
 public:
  using OnEvent = std::function<void(SseEvent&&)>;
  using OnComment = std::function<void(std::string_view)>;

  static constexpr size_t kDefaultMaxEventBytes = 16u << 20;

  explicit SseParser(OnEvent on_event, OnComment on_comment = {}, size_t max_event_bytes = kDefaultMaxEventBytes);

  void feed(std::string_view bytes);
  // True when an event has begun (some field was read) but its closing blank line has not come:
  // a stream that ends here was cut mid-event. An unfinished line counts as well.
  bool pending() const;
  // True once a line or an event outgrew the limit; everything fed after that is ignored.
  bool overflowed() const { return overflowed_; }

 private:
  void line(std::string_view l);
  void dispatch();

  OnEvent on_event_;
  OnComment on_comment_;
  size_t max_event_bytes_;
  bool overflowed_ = false;
  std::string partial_;     // bytes of the current line not yet ended
  bool after_cr_ = false;   // the last byte fed was a CR: a following LF belongs to it
  bool first_line_ = true;  // a UTF-8 byte-order mark is dropped before the first line
  bool in_event_ = false;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace http

#pragma once
// Error values with a chain of context messages, and the two report forms the programs print.
// An Error is cheap to move; frames are kept innermost first so adding context is a push.

#include <optional>
#include <string>
#include <vector>

namespace base {

// What went wrong, as far as callers need to decide (retry, map to a protocol code, ...).
// Never decide by searching message text: the code is the contract.
enum class Errc {
  Other,
  Io,
  NotFound,
  InvalidInput,      // malformed data from a file or peer
  InvalidParams,     // a caller passed bad arguments (JSON-RPC -32602)
  ConnectionClosed,  // peer closed / EOF / empty reply: transient for the RPC client
  ConnectionReset,
  BrokenPipe,
  TimedOut,
  Cancelled,
  Rpc,  // a complete error reply from the peer; never retried
  Unavailable,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Errc code = Errc::Other);

  // Adds an outer frame: the message callers see first.
  Error&& with(std::string context) &&;
  Error& with(std::string context) &;

  Errc code() const { return code_; }
  // The top (outermost) message.
  const std::string& message() const { return frames_.back(); }
  // Causes from the outermost inward, excluding the top message.
  std::vector<std::string> causes() const;
  // The innermost message (the root cause).
  const std::string& root() const { return frames_.front(); }

  // Optional JSON-RPC error code carried by Errc::Rpc errors.
  std::optional<int> rpc_code;

  // The kind of failure as the client of an outside service names it ("RateLimitExceeded"); a
  // protocol that reports failures as "<kind>: <text>" shows it. Empty for our own failures.
  std::string kind;
  // The outside service's own error code and text, when its answer carried them, so a caller's
  // rule for an answer that counts as success can match on the code.
  std::optional<long long> service_code;
  std::string service_msg;
  // kind, or "Error" when none is set.
  const std::string& kind_name() const;

  // "top"                                   without causes
  // "top\n\nCaused by:\n    cause"          with one cause
  // "top\n\nCaused by:\n    0: a\n    1: b" with several (index right-aligned in five columns)
  std::string report() const;

 private:
  std::vector<std::string> frames_{std::string()};
  Errc code_ = Errc::Other;
};

bool is_transient(Errc code);

}  // namespace base

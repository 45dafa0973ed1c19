#pragma once
// Failure kinds of the exchange's REST client. Each failure is a base::Error whose `kind` names
// the kind ("RateLimitExceeded"), so the protocol can report "<kind>: <text>", and which carries
// the venue's own `code` and `msg` when its answer had them, so rules for answers that count as
// success ("no need to change", "unknown order") can match on the code.

#include <optional>
#include <string>

#include "base/error.hpp"

namespace exchange {

enum class ErrorKind {
  RequestTimeout,        // no answer within the request's time limit
  NetworkError,          // the connection failed or dropped
  ExchangeNotAvailable,  // 5xx, maintenance, overload
  DDoSProtection,        // 418: the address is banned for a while
  RateLimitExceeded,     // 429, or held back by our own limiter while the venue's ban lasts
  AuthenticationError,   // missing or bad key, bad signature
  InvalidNonce,          // time stamp outside the receive window
  InsufficientFunds,
  InvalidOrder,
  OrderNotFound,
  BadSymbol,
  BadRequest,
  ExchangeError,  // any other refusal by the venue
  NotSupported,
  // A request that places an order failed in a way that hides whether the venue took it (time-out,
  // dropped connection, 5xx): it must not be repeated blindly.
  OrderOutcomeUnknown,
};

const char* kindName(ErrorKind kind);
bool hasKind(const base::Error& e, ErrorKind kind);

// A failure of the given kind. `serviceCode`/`serviceMsg` are the venue's code and msg.
base::Error makeError(ErrorKind kind, std::string message, std::optional<long long> serviceCode = std::nullopt,
                      std::string serviceMsg = {});

// Request time-out, network failure, exchange not available, DDoS protection, rate limit exceeded:
// failures that may pass when the same request is made again later.
bool isTransientKind(const base::Error& e);

}  // namespace exchange

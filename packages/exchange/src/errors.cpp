/*
 * Builds the base::Error values of exchange failures and classifies them again. makeError stores
 * the kind as text beside a coarser Errc, and hasKind and isTransientKind read only the text, so
 * kindName is the one table that writing and matching share.
 */
#include "exchange/errors.hpp"

namespace exchange {

// The switch has no default, which lets a compiler warn when a new kind lacks a case. The return
// after it serves values outside the enumerators.
const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::RequestTimeout:
      return "RequestTimeout";
    case ErrorKind::NetworkError:
      return "NetworkError";
    case ErrorKind::ExchangeNotAvailable:
      return "ExchangeNotAvailable";
    case ErrorKind::DDoSProtection:
      return "DDoSProtection";
    case ErrorKind::RateLimitExceeded:
      return "RateLimitExceeded";
    case ErrorKind::AuthenticationError:
      return "AuthenticationError";
    case ErrorKind::InvalidNonce:
      return "InvalidNonce";
    case ErrorKind::InsufficientFunds:
      return "InsufficientFunds";
    case ErrorKind::InvalidOrder:
      return "InvalidOrder";
    case ErrorKind::OrderNotFound:
      return "OrderNotFound";
    case ErrorKind::BadSymbol:
      return "BadSymbol";
    case ErrorKind::BadRequest:
      return "BadRequest";
    case ErrorKind::ExchangeError:
      return "ExchangeError";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::OrderOutcomeUnknown:
      return "OrderOutcomeUnknown";
  }
  return "ExchangeError";
}

bool hasKind(const base::Error& e, ErrorKind kind) { return e.kind == kindName(kind); }

namespace {
// Lossy on purpose of grouping: a ban and a rate limit both become Unavailable, so code that must
// tell them apart has to use hasKind.
base::Errc errcOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::RequestTimeout:
      return base::Errc::TimedOut;
    case ErrorKind::NetworkError:
      return base::Errc::Io;
    case ErrorKind::ExchangeNotAvailable:
    case ErrorKind::DDoSProtection:
    case ErrorKind::RateLimitExceeded:
      return base::Errc::Unavailable;
    case ErrorKind::BadSymbol:
    case ErrorKind::BadRequest:
      return base::Errc::InvalidParams;
    case ErrorKind::OrderNotFound:
      return base::Errc::NotFound;
    // InsufficientFunds, AuthenticationError and OrderOutcomeUnknown, among others, end here and
    // differ only by their kind text.
    default:
      return base::Errc::Other;
  }
}
}  // namespace

base::Error makeError(ErrorKind kind, std::string message, std::optional<long long> serviceCode,
                      std::string serviceMsg) {
  base::Error e(std::move(message), errcOf(kind));
  e.kind = kindName(kind);
  e.service_code = serviceCode;
  e.service_msg = std::move(serviceMsg);
  return e;
}

// OrderOutcomeUnknown is absent from the list: a caller that retries on true could otherwise place
// the same order twice.
bool isTransientKind(const base::Error& e) {
  for (auto k : {ErrorKind::RequestTimeout, ErrorKind::NetworkError, ErrorKind::ExchangeNotAvailable,
                 ErrorKind::DDoSProtection, ErrorKind::RateLimitExceeded})
    if (hasKind(e, k)) return true;
  return false;
}

}  // namespace exchange

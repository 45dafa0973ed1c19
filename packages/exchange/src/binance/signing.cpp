/*
 * Turns request parameters into query text and signs text with OpenSSL's one-shot HMAC. The two
 * functions share no state, so a caller has to sign the very string it sends.
 */
#include "exchange/binance/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "http/url.hpp"

namespace exchange::binance {

std::string encodeParams(const Params& params) { return http::encode_query(params); }

std::string hmacSha256Hex(std::string_view secret, std::string_view payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0x0f gives "0f".
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace exchange::binance

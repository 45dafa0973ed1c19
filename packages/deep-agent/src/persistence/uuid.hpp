#pragma once
// Random (version 4) UUIDs in their 36-character lowercase text form, for new session ids.

#include <string>

namespace deep_agent {

// 122 random bits from libsodium's generator; the version and variant bits are set as RFC 4122
// asks, so other tools read the id as a random UUID.
std::string randomUuid();

}  // namespace deep_agent

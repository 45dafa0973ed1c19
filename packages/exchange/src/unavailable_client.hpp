#pragma once
// The client registered for a venue whose client this build lacks: it never connects, and every
// operation fails saying so, so nothing downstream mistakes it for a live account.

#include <memory>
#include <string>

#include "exchange/exchange_client.hpp"

namespace exchange {

ExchangeClientPtr makeUnavailableClient(std::string name);

}  // namespace exchange

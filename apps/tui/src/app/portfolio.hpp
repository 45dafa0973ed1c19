#pragma once
// Portfolio, market and watchlist state: display rows from the poller's answers, and the watchlist
// edits that are saved to the settings file after every change.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "base/result.hpp"

namespace tavik {

// Trimmed and upper-cased; "{}/USDT" unless it already names a quote with "/". Empty stays empty.
std::string normalize_symbol(std::string_view text);

// Replaces watchlist[index] by the normalised text and saves the list; nothing when the index is
// outside or the text is blank. A failed save is ignored (the list stays as edited).
void update_watchlist_symbol(std::vector<std::string>& watchlist, size_t index, std::string_view text,
                             const std::function<base::Status(const std::vector<std::string>&)>& save);

std::vector<HoldingRow> spot_holding_rows(const PortfolioResponse& response);
std::vector<HoldingRow> perp_holding_rows(const PerpsResponse& response);

}  // namespace tavik

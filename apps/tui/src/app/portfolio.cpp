/*
 * Turns portfolio answers into display rows and totals on the App, and edits the watchlist. Both
 * apply methods replace their rows whole and then pull the shared selection back into range. The
 * add and update edits go through normalize_symbol first, so blank input changes nothing, and an
 * accepted edit is saved at once.
 */
#include "app/portfolio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"

namespace tavik {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative char values, which bytes above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Keeps both indexes on an existing row, or at 0 when there are no rows.
void clamp_selection(size_t& selected, size_t& scroll, size_t rows) {
  size_t last = rows > 0 ? rows - 1 : 0;
  selected = std::min(selected, last);
  scroll = std::min(scroll, last);
}

}  // namespace

std::string normalize_symbol(std::string_view text) {
  std::string s(base::utf8::trim(text));
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (s.empty() || s.find('/') != std::string::npos) return s;
  return s + "/USDT";
}

void update_watchlist_symbol(std::vector<std::string>& watchlist, size_t index, std::string_view text,
                             const std::function<base::Status(const std::vector<std::string>&)>& save) {
  if (index >= watchlist.size()) return;
  std::string s = normalize_symbol(text);
  if (s.empty()) return;
  watchlist[index] = std::move(s);
  (void)save(watchlist);
}

std::vector<HoldingRow> spot_holding_rows(const PortfolioResponse& response) {
  std::vector<HoldingRow> rows;
  for (const auto& a : response.assets) rows.push_back(HoldingRow{a.symbol, a.network, a.amount, a.value_usd});
  return rows;
}

std::vector<HoldingRow> perp_holding_rows(const PerpsResponse& response) {
  std::vector<HoldingRow> rows;
  for (const auto& p : response.positions) {
    // The last column holds the profit percentage here, where spot rows hold a value in USD.
    rows.push_back(HoldingRow{fmt::format("{} ({})", p.symbol, p.side), p.exchange, p.size, p.pnl_percent});
  }
  return rows;
}

void App::apply_spot(const PortfolioResponse& response) {
  spot_total = response.total_usd;
  spot_loading = false;
  spot_rows = spot_holding_rows(response);
  clamp_selection(portfolio_selected, portfolio_scroll, spot_rows.size());
}

void App::apply_perps(const PerpsResponse& response) {
  perps_loading = false;
  perps_total_pnl = response.total_pnl;
  perps_usdm_total = response.usdm_total_usd;
  perps_coinm_total = response.coinm_total_usd;
  double sum = response.usdm_total_usd + response.coinm_total_usd;
  // An infinite or NaN sum is shown as 0, while the two parts above keep what was received.
  perps_total = std::isfinite(sum) ? sum : 0;
  double pnl = 0;
  for (const auto& p : response.positions) pnl += p.pnl_percent;
  // A plain mean, not weighted by position size: 10 and -4 give 3. No positions give 0 rather than
  // a division by zero.
  perps_pnl_percent_avg = response.positions.empty() ? 0 : pnl / static_cast<double>(response.positions.size());
  perps_rows = perp_holding_rows(response);
  clamp_selection(portfolio_selected, portfolio_scroll, perps_rows.size());
}

void App::add_watchlist_symbol(std::string_view text) {
  std::string s = normalize_symbol(text);
  if (s.empty()) return;
  // Compares after normalising, so "btc" matches a stored "BTC/USDT". Case is ignored because
  // stored entries may not be upper-case.
  for (const auto& w : watchlist) {
    if (iequals_ascii(w, s)) return;
  }
  watchlist.push_back(std::move(s));
  market_selected = watchlist.size() - 1;
  (void)services.save_watchlist(watchlist);
}

void App::remove_selected_symbol() {
  if (watchlist.empty() || market_selected >= watchlist.size()) return;
  watchlist.erase(watchlist.begin() + static_cast<ptrdiff_t>(market_selected));
  // The selection stays at the same index, now the next symbol, unless the last one was removed:
  // index 1 of two becomes 0.
  market_selected = watchlist.empty() ? 0 : std::min(market_selected, watchlist.size() - 1);
  (void)services.save_watchlist(watchlist);
}

}  // namespace tavik

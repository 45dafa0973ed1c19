/*
 * Builds the map between exchange ids and unified symbols from an exchangeInfo answer, and looks
 * markets up in it. parseExchangeInfo turns each usable entry into a Market, composes its symbol
 * from base, quote, settle asset and delivery date, and adds it; it also picks the request-weight
 * limit out of the same answer. MarketMap keeps the markets in one vector, with two hash indexes
 * into it by position.
 */
#include "exchange/binance/markets.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "exchange/binance/fields.hpp"

namespace exchange::binance {

using nlohmann::json;

const char* venueName(Venue venue) {
  switch (venue) {
    case Venue::Spot:
      return "spot";
    case Venue::UsdM:
      return "usdm";
    case Venue::CoinM:
      return "coinm";
  }
  return "spot";
}

// The indexes hold positions rather than pointers, because push_back may move the elements. For
// the same reason a pointer got from byId or find must not be kept across an add.
void MarketMap::add(Market market) {
  size_t i = markets_.size();
  bySymbol_.emplace(market.symbol, i);
  byId_.emplace(market.id, i);
  markets_.push_back(std::move(market));
}

const Market* MarketMap::byId(std::string_view id) const {
  auto it = byId_.find(std::string(id));
  return it == byId_.end() ? nullptr : &markets_[it->second];
}

const Market* MarketMap::find(std::string_view text) const {
  auto look = [&](const std::string& s) -> const Market* {
    if (auto it = bySymbol_.find(s); it != bySymbol_.end()) return &markets_[it->second];
    if (auto it = byId_.find(s); it != byId_.end()) return &markets_[it->second];
    // The settle asset is the quote on USD-M and the base on COIN-M, so one half of the text
    // completes the symbol. A text that already has a colon names its settle asset and is left
    // alone.
    if (venue_ != Venue::Spot && s.find(':') == std::string::npos) {
      auto slash = s.find('/');
      if (slash != std::string::npos) {
        std::string settle = venue_ == Venue::UsdM ? s.substr(slash + 1) : s.substr(0, slash);
        if (auto it = bySymbol_.find(s + ":" + settle); it != bySymbol_.end()) return &markets_[it->second];
      }
    }
    return nullptr;
  };
  // The exact spelling goes first, so the upper-case copy is tried only after a miss and only when
  // it differs.
  std::string exact(text);
  if (auto m = look(exact)) return m;
  std::string upper = base::ascii_upper(exact);
  return upper == exact ? nullptr : look(upper);
}

std::string MarketMap::symbolOf(std::string_view id) const {
  auto m = byId(id);
  return m ? m->symbol : std::string(id);
}

namespace {

// "250627" of a delivery time in milliseconds, UTC.
std::string deliveryTag(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}{:02}{:02}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
}

// Filters that are absent leave the Market's defaults: empty step and tick sizes, which mean no
// rounding, and a minimum of 0. The sizes stay texts, so their decimals are kept as the exchange
// wrote them.
void readFilters(const json& entry, Market& m) {
  auto it = entry.find("filters");
  if (it == entry.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    auto type = textAt(f, "filterType");
    if (type == "LOT_SIZE") {
      m.stepSize = textAt(f, "stepSize").value_or("");
      m.minQty = numberAt(f, "minQty").value_or(0);
    } else if (type == "PRICE_FILTER") {
      m.tickSize = textAt(f, "tickSize").value_or("");
    }
  }
}

}  // namespace

base::Result<ExchangeInfo> parseExchangeInfo(Venue venue, const json& answer) {
  auto symbols = answer.is_object() ? answer.find("symbols") : answer.end();
  if (!answer.is_object() || symbols == answer.end() || !symbols->is_array())
    return base::fail("exchangeInfo answer has no list of symbols", base::Errc::InvalidInput);
  ExchangeInfo info{MarketMap(venue), std::nullopt};
  for (const auto& e : *symbols) {
    Market m;
    m.id = textAt(e, "symbol").value_or("");
    m.base = textAt(e, "baseAsset").value_or("");
    m.quote = textAt(e, "quoteAsset").value_or("");
    // Without these three no symbol can be composed, so the entry is skipped and the rest is still
    // read.
    if (m.id.empty() || m.base.empty() || m.quote.empty()) continue;
    readFilters(e, m);
    std::string status = textAt(e, venue == Venue::CoinM ? "contractStatus" : "status").value_or("");
    m.active = status == "TRADING";
    if (venue == Venue::Spot) {
      m.spot = true;
      m.symbol = m.base + "/" + m.quote;
    } else {
      m.settle = textAt(e, "marginAsset").value_or(venue == Venue::UsdM ? m.quote : m.base);
      m.pair = textAt(e, "pair").value_or("");
      m.contractSize = numberAt(e, "contractSize").value_or(1);
      std::string contractType = textAt(e, "contractType").value_or("");
      m.symbol = m.base + "/" + m.quote + ":" + m.settle;
      if (contractType == "PERPETUAL") {
        m.swap = true;
      } else {
        m.future = true;
        if (auto d = integerAt(e, "deliveryDate")) m.symbol += "-" + deliveryTag(*d);
      }
    }
    // The first entry wins. A dated contract without a readable delivery date would get the symbol
    // of the perpetual, for example, and is then dropped if that one is already in.
    if (info.markets.byId(m.id) || info.markets.find(m.symbol)) continue;
    info.markets.add(std::move(m));
  }
  if (auto limits = answer.find("rateLimits"); limits != answer.end() && limits->is_array()) {
    for (const auto& l : *limits) {
      if (textAt(l, "rateLimitType") != "REQUEST_WEIGHT") continue;
      auto limit = numberAt(l, "limit");
      auto interval = textAt(l, "interval");
      double num = numberAt(l, "intervalNum").value_or(1);
      if (!limit || !(num > 0)) continue;
      // Brings each limit to one minute: 100 per 10 SECOND is 100 * 60 / 10 = 600. Other intervals
      // give 0 and are passed over, and the strictest of the rest is kept.
      double perMinute = interval == "SECOND" ? *limit * 60 / num : interval == "MINUTE" ? *limit / num : 0;
      if (perMinute > 0 && (!info.weightPerMinute || perMinute < *info.weightPerMinute))
        info.weightPerMinute = perMinute;
    }
  }
  return info;
}

}  // namespace exchange::binance

/*
 * An exchange client that knows only its name: connecting, fetching and trading all return the
 * same NotSupported error carrying that name, and it reports itself as not connected. Callers get
 * it from the factory at the end as an ordinary client pointer and meet its failures where any
 * other client's would appear.
 */
#include "exchange/unavailable_client.hpp"

#include <fmt/format.h>

#include "exchange/errors.hpp"

namespace exchange {
namespace {

class UnavailableClient final : public ExchangeClient {
 public:
  explicit UnavailableClient(std::string name) : name_(std::move(name)) {}

  const std::string& name() const override { return name_; }
  boost::asio::awaitable<base::Status> connect() override { co_return failure(); }
  // Succeeds, unlike the operations around it: there is no connection to close.
  boost::asio::awaitable<void> disconnect() override { co_return; }
  bool isConnected() const override { return false; }
  Task<Ticker> fetchTicker(std::string) override { co_return failure(); }
  Task<std::vector<Candle>> fetchChart(std::string, std::string, int, std::optional<std::string>) override {
    co_return failure();
  }
  Task<std::vector<ExchangeBalance>> fetchBalance() override { co_return failure(); }
  Task<ExchangeOrder> createOrder(std::string, std::string, std::string, double, std::optional<double>) override {
    co_return failure();
  }
  Task<bool> cancelOrder(std::string, std::string) override { co_return failure(); }

 private:
  // Built afresh on each call; for the name "demo" the text reads "the demo client is not
  // available in this build".
  base::Error failure() const {
    return makeError(ErrorKind::NotSupported, fmt::format("the {} client is not available in this build", name_));
  }
  std::string name_;
};

}  // namespace

ExchangeClientPtr makeUnavailableClient(std::string name) { return std::make_shared<UnavailableClient>(std::move(name)); }

}  // namespace exchange

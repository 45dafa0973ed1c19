// The exchange switch: the one tool that changes which exchange every other tool acts on.
#include <boost/asio/awaitable.hpp>

#include "exchange/manager.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

// Takes the manager and arguments by value, so both stay alive in the frame while the switch is
// awaited.
boost::asio::awaitable<base::Result<ToolData>> switchExchange(ExchangeManagerPtr em, nlohmann::json args) {
  std::string name = requiredText(args, "exchange");
  auto st = co_await em->setActiveExchange(name);
  // A failed switch is passed on as the manager's own error; the name is echoed only after
  // success.
  if (!st.ok()) co_return base::fail(std::move(st).error());
  co_return ToolData{{"exchange", name}};
}

}  // namespace

// The handler captures the shared manager, so it acts on the same one as its caller.
ToolList getTradingTools(ExchangeManagerPtr em) {
  using namespace schema;
  return {
      makeTool("switch_exchange", "Switch to a different exchange.",
               object({required("exchange", oneOf({"binance", "jupiter"}, "Exchange name ('binance', 'jupiter')"))}),
               [em](nlohmann::json args) { return switchExchange(em, std::move(args)); })};
}

}  // namespace trading_tools

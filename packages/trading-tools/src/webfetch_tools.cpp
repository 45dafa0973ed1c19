// The `webfetch` tool: the model reads a web page or HTTP resource as text (see webfetch.hpp).
#include <boost/asio/awaitable.hpp>

#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/webfetch.hpp"

namespace trading_tools {
namespace {

boost::asio::awaitable<base::Result<ToolData>> webfetch(nlohmann::json args) {
  return fetchWebPage(requiredText(args, "url"), numberArg(args, "maxChars").value_or(kDefaultMaxChars));
}

}  // namespace

ToolList getWebfetchTools() {
  using namespace schema;
  nlohmann::json url = text("The full URL to fetch (must start with http:// or https://)");
  url["format"] = "uri";
  return {makeTool("webfetch",
                   "Fetch content from a URL and return as text. Use this to retrieve web pages, API responses, "
                   "documentation, or any HTTP resource. HTML pages are automatically converted to readable text.",
                   object({required("url", std::move(url)),
                           optional("maxChars", number("Maximum characters to return (default: 10000). Increase for "
                                                       "large pages."))}),
                   webfetch)};
}

}  // namespace trading_tools

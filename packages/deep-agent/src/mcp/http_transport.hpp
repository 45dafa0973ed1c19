#pragma once
// Remote MCP servers over HTTP, in the protocol's two transports:
// - streamable HTTP: every message is POSTed to the server's URL with
//   "Accept: application/json, text/event-stream"; a request is answered as one JSON body or as
//   an event stream of messages; the session id the server gives (Mcp-Session-Id) and the agreed
//   revision (MCP-Protocol-Version) go with every later request; close() ends the session with
//   DELETE.
// - the older event-stream transport: a GET opens the event stream, whose `endpoint` event names
//   where to POST; every answer comes on the stream. An endpoint on another origin is refused,
//   so the entry's headers never go to a host the user did not name.
// The entry's headers go with every request and are never logged.

#include <string>
#include <utility>
#include <vector>

#include "deep_agent/mcp/transport.hpp"

namespace deep_agent::mcp {

struct HttpServerParams {
  std::string serverName;  // for the log
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

McpTransportPtr makeStreamableHttpTransport(HttpServerParams params);
McpTransportPtr makeSseTransport(HttpServerParams params);

}  // namespace deep_agent::mcp

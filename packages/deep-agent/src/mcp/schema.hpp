#pragma once
// An MCP tool's input schema made fit for the LLM providers' tool definitions: every local
// "$ref" replaced by what it points to (a reference back into itself becomes an open schema),
// the definitions and meta keywords dropped, and the root an object schema with properties.

#include "base/result.hpp"
#include "deep_agent/mcp/protocol.hpp"

namespace deep_agent::mcp {

// Fails (InvalidInput) when the schema is not an object, its root type is not "object", or a
// "$ref" does not point into the schema itself.
base::Result<Json> toLlmSchema(const Json& inputSchema);

}  // namespace deep_agent::mcp

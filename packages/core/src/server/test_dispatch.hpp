#pragma once
// Runs one line through a dispatcher on a private event loop and returns the reply line, or
// "<none>" when it yields nothing.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/server/json_rpc.hpp"
#include "rpc/line_buffer.hpp"

namespace core::testing {

inline std::string dispatchLine(JsonRpcDispatcher& dispatcher, std::string line) {
  boost::asio::io_context io;
  std::optional<OrderedJson> reply;
  bool done = false;
  boost::asio::co_spawn(io, dispatcher.handleText(std::move(line)),
                        [&](std::exception_ptr, std::optional<OrderedJson> r) {
                          reply = std::move(r);
                          done = true;
                        });
  io.run();
  if (!done) return "<unfinished>";
  return reply ? rpc::encode_json(*reply) : "<none>";
}

}  // namespace core::testing

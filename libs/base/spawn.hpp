#pragma once
// The one way to start a detached coroutine: it is named, and a failure (an exception that
// escaped, which is a bug) is reported on stderr instead of silently ending the process.

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>

namespace base {

template <class Executor, class Awaitable>
void spawn(Executor ex, std::string name, Awaitable&& task) {
  boost::asio::co_spawn(ex, std::forward<Awaitable>(task),
                        [name = std::move(name)](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), ex.what());
                          } catch (...) {
                            std::fprintf(stderr, "task %s failed\n", name.c_str());
                          }
                        });
}

}  // namespace base

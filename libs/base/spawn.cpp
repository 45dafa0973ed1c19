/*
 * Turns an escaped exception into one line of text by rethrowing it and sorting it by type.
 */
#include "base/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace base {

std::string describe_task_end(const std::string& name, std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    // Must be tested ahead of the std::exception handler: system_error derives from it, and a
    // cancellation would be described as a failure there.
    if (ex.code() == boost::asio::error::operation_aborted) return {};
    return "task " + name + " failed: " + ex.what();
  } catch (const std::exception& ex) {
    return "task " + name + " failed: " + ex.what();
  } catch (...) {
    return "task " + name + " failed";
  }
}

}  // namespace base

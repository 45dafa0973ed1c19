#include "task.hpp"

#include <exception>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "error_lines.hpp"

namespace tavik {

std::string describe_task_end(const std::string& name, std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == boost::asio::error::operation_aborted) return {};
    return "task " + name + " failed: " + ex.what();
  } catch (const std::exception& ex) {
    return "task " + name + " failed: " + ex.what();
  } catch (...) {
    return "task " + name + " failed";
  }
}

void report_task_end(const std::string& name, std::exception_ptr e) {
  std::string text = describe_task_end(name, e);
  if (!text.empty()) error_lines().write(std::move(text));
}

}  // namespace tavik

/*
 * Passes a task's fault text to error_lines(), skipping empty ones.
 */
#include "task.hpp"

#include "error_lines.hpp"

namespace tavik {

void report_task_end(const base::TaskEnd& end) {
  if (!end.fault.empty()) error_lines().write(end.fault);
}

}  // namespace tavik

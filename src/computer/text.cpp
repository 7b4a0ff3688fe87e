#include "computer/text.h"

#include <fmt/format.h>

#include <cstring>

namespace kelo::computer_tasks {

std::string os_error(int errnum) {
  char buf[256];
  const char* description = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", description, errnum);
}

}  // namespace kelo::computer_tasks

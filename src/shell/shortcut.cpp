#include "shell/shortcut.h"

#include "platform/accelerator.h"

namespace kelo::shortcut {

bool same(std::string_view a, std::string_view b) {
  auto pa = platform::parse_accelerator(a);
  auto pb = platform::parse_accelerator(b);
  return pa && pb && *pa == *pb;
}

}  // namespace kelo::shortcut

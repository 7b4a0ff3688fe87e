#include "computer/text.h"

#include <fmt/format.h>
#include <glib.h>

#include <cstring>

#include "util/text.h"

namespace kelo::computer_tasks {

std::string lossy_utf8(std::string_view bytes) { return text::lossy_utf8(bytes); }

std::string_view trim_end(std::string_view text) { return text::trim_end(text); }

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

std::string lower(std::string_view text) {
  gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(down);
  g_free(down);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string os_error(int errnum) {
  char buf[256];
  const char* description = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", description, errnum);
}

}  // namespace kelo::computer_tasks

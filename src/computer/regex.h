#pragma once
// A compiled PCRE2 pattern in Unicode mode: `\b`, `\w` and `\s` follow Unicode, "(?i)" folds
// case the Unicode way, "." stops only at a line feed and "$" is the very end of the text.
// Compiled once and then shared: searching is thread-safe.

#include <memory>
#include <string_view>

namespace kelo::computer_tasks {

class Regex {
 public:
  // A pattern that does not compile is a programming error: the process stops.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Whether the pattern matches anywhere in `text` (invalid UTF-8 is searched as replaced).
  bool search(std::string_view text) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace kelo::computer_tasks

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

  enum class Found { Yes, No, Unknown };
  // Whether the pattern matches anywhere in `text` (invalid UTF-8 is searched as replaced).
  // Unknown when the search hit its limits: a text built to make matching slow is not searched
  // for minutes.
  Found find(std::string_view text) const;
  // find() == Yes.
  bool search(std::string_view text) const { return find(text) == Found::Yes; }

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace kelo::computer_tasks

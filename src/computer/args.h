#pragma once
// How every task kind reads its JSON arguments: a key counts only with the expected JSON
// type, otherwise it is as if missing; texts are trimmed; arguments that are not an object
// have no keys at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kelo::computer_tasks {

class Args {
 public:
  explicit Args(const Json& args) : args_(args) {}

  bool is_object() const { return args_.is_object(); }
  // The text trimmed of white space; empty when missing, of another type or blank.
  std::string text(std::string_view key) const;
  // True only for JSON true.
  bool flag(std::string_view key) const;
  // A JSON integer that is not negative (no fraction, no exponent); none otherwise.
  std::optional<std::uint64_t> count(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  const Json& args_;
};

}  // namespace kelo::computer_tasks

#pragma once
// How every task kind reads its JSON arguments: a key counts only with the expected JSON
// type, otherwise it is as if missing; texts are trimmed; arguments that are not an object
// have no keys at all.
//
// The approval card and the task's execution both read through `Args`, so what a person
// approves is what runs. A key given twice would let the two disagree on which value counts:
// the loop refuses such a task before anything is shown (`repeats_a_key`), and `Args` itself
// reads a repeated key as missing, so no reader can pick one of the values.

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
  // The text as given, untrimmed; none when missing or of another type.
  std::optional<std::string> raw_text(std::string_view key) const;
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

// Whether an object anywhere in `value` names the same key twice.
bool repeats_a_key(const Json& value);

}  // namespace kelo::computer_tasks

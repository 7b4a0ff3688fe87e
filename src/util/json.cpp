#include "util/json.h"

#include <vector>

namespace kelo::json {
namespace {

// Nesting deeper than this is refused: no reply or file of ours comes close, and it keeps
// hostile input from exhausting the stack of later recursive code.
constexpr std::size_t kMaxDepth = 256;

// Builds the value like nlohmann's own DOM parser, except that a repeated key in an object
// is kept as another member instead of overwriting the first.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool b) { return add(Json(b)) != nullptr; }
  bool number_integer(number_integer_t n) { return add(Json(n)) != nullptr; }
  bool number_unsigned(number_unsigned_t n) { return add(Json(n)) != nullptr; }
  bool number_float(number_float_t n, const string_t&) { return add(Json(n)) != nullptr; }
  bool string(string_t& s) { return add(Json(std::move(s))) != nullptr; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // The library's message quotes the text it last read, which may be a secret from a cut
  // reply (a token): keep only the position and the kind of error.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    auto dash = what.find(" - ");
    std::string_view kind = dash == std::string_view::npos ? "syntax error" : what.substr(dash + 3);
    if (auto quoted = kind.find("; last read"); quoted != std::string_view::npos)
      kind = kind.substr(0, quoted);
    error_ = fmt::format("invalid JSON at byte {}: {}", position, kind);
    return false;
  }

  Json root;
  std::string error_;

 private:
  bool open(Json value) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nested too deeply";
      return false;
    }
    Json* slot = add(std::move(value));
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }

  Json* add(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // Append to the underlying vector, bypassing the map's replace-on-duplicate.
    auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        *top.get_ptr<Json::object_t*>());
    items.emplace_back(std::move(key_), std::move(value));
    return &items.back().second;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  // The reader takes a NUL byte for the end of the input and would accept whatever follows it;
  // no valid document holds one outside a string, where it must be escaped anyway.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("invalid JSON at byte {}: a NUL byte", nul + 1));
  Builder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    return fail("invalid JSON");
  }
  if (!ok) return fail(builder.error_.empty() ? "invalid JSON" : builder.error_);
  return std::move(builder.root);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace detail {

std::string type_name(const Json& v) { return v.type_name(); }

Unexpected<Failure> type_error(const char* expected, const Json& got) {
  return fail(fmt::format("expected {}, got {}", expected, got.type_name()));
}

}  // namespace detail
}  // namespace kelo::json

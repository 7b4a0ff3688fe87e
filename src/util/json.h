#pragma once
// JSON for the whole program, on nlohmann::json.
//
// - `Json` keeps the order in which keys were inserted, so records and answers are written in
//   their declared key order.
// - `parse` keeps a key that occurs twice in an object as a second member (nlohmann alone keeps
//   only the last), so a record reader can refuse a declared key given twice while an unknown
//   key given twice is simply skipped.
// - `dump` never throws on invalid UTF-8 from the system or devices: it replaces it.
// - Records are read and written from one descriptor per record (`Record<T>`), so the reading
//   rules (exact keys, unknown keys skipped, a declared key twice fails, the array form, required,
//   none and defaulted fields, null only where a field is optional, integers in range) live here
//   once instead of in every record.
//
// Thread-safe: no shared state.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelo {

using Json = nlohmann::ordered_json;

namespace json {

// Exactly one JSON value with only white space around it; invalid UTF-8 fails.
Result<Json> parse(std::string_view text);

// Compact text, no white space.
std::string dump(const Json& value);
// Two spaces per level, `"key": value`, no newline after the last brace.
std::string dump_pretty(const Json& value);

// The members of an object in document order, duplicates included.
inline const std::vector<std::pair<const std::string, Json>>& members(const Json& object) {
  return *object.get_ptr<const Json::object_t*>();
}

// ---- values -------------------------------------------------------------------------------

template <class T, class = void>
struct Codec;  // static Result<T> read(const Json&); static Json write(const T&)

// Enumerations are written as texts: specialise EnumNames<E> with
//   static constexpr std::array names{std::pair{E::A, "a"}, ...};
template <class E>
struct EnumNames;

// Records: specialise Record<R> with
//   static constexpr auto fields = std::tuple{json::field("key", &R::member, ...), ...};
// R must be default-constructible; its member initialisers are the defaults.
template <class R>
struct Record;

enum class Absent {
  Required,  // the record fails without the key (and without its element in the array form)
  None,      // the field is none; in the array form the element must still be there
  Default,   // the field keeps its default; in the array form it may be left off the end
};
enum class Written {
  Always,        // none is written as null
  OmitWhenNone,  // the key is left out when the value is none
  Never,         // the record is only read
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Absent absent;
  Written written;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Absent absent = Absent::Required,
                            Written written = Written::Always) {
  return {key, member, absent, written};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> read(const Json& value) {
  return Codec<T>::read(value);
}
template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}
// Parse text and read it as T: anything after the value fails.
template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  return Codec<T>::read(*parsed);
}
template <class T>
std::string write_text(const T& value) {
  return dump(Codec<T>::write(value));
}

namespace detail {
Unexpected<Failure> type_error(const char* expected, const Json& got);
std::string type_name(const Json& v);
}  // namespace detail

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return detail::type_error("text", v);
    return v.get<std::string>();
  }
  static Json write(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return detail::type_error("true or false", v);
    return v.get<bool>();
  }
  static Json write(bool b) { return b; }
};

// Integers: only JSON integers within the type's range (no fraction, no exponent).
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail("number out of range");
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return fail("number out of range");
        if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
          return fail("number out of range");
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail("number out of range");
      }
      return static_cast<T>(i);
    }
    return detail::type_error("an integer", v);
  }
  static Json write(T n) { return n; }
};

template <>
struct Codec<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return detail::type_error("a number", v);
    return v.get<double>();
  }
  static Json write(double d) { return d; }
};

// Any JSON value, kept as read (null included).
template <>
struct Codec<Json> {
  static Result<Json> read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return unexpected(std::move(inner).error());
    return std::optional<T>(std::move(inner).value());
  }
  static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return detail::type_error("a list", v);
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = Codec<T>::read(v[i]);
      if (!item) return fail(fmt::format("item {}: {}", i, item.error().sentence));
      out.push_back(std::move(item).value());
    }
    return out;
  }
  static Json write(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// Named traits, not `void_t` in the specialisations themselves: clang takes two specialisations
// that differ only inside `void_t` for one and the same.
template <class T, class = void>
struct has_enum_names : std::false_type {};
template <class T>
struct has_enum_names<T, std::void_t<decltype(EnumNames<T>::names)>> : std::true_type {};
template <class T, class = void>
struct has_record_fields : std::false_type {};
template <class T>
struct has_record_fields<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class E>
struct Codec<E, std::enable_if_t<has_enum_names<E>::value>> {
  static Result<E> read(const Json& v) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      for (const auto& [value, name] : EnumNames<E>::names)
        if (s == name) return value;
    }
    return fail(fmt::format("unknown value {}", dump(v)));
  }
  static Json write(E e) {
    for (const auto& [value, name] : EnumNames<E>::names)
      if (value == e) return name;
    return nullptr;
  }
};

template <class E>
const char* enum_name(E e) {
  for (const auto& [value, name] : EnumNames<E>::names)
    if (value == e) return name;
  return "";
}

// ---- records ------------------------------------------------------------------------------

template <class R>
struct Codec<R, std::enable_if_t<has_record_fields<R>::value>> {
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;

  static Result<R> read(const Json& v) {
    R record{};
    std::array<bool, kCount> seen{};
    if (v.is_object()) {
      for (const auto& member : members(v)) {
        // Plain references: lambdas of clang 14 cannot capture structured bindings.
        const auto& key = member.first;
        const auto& value = member.second;
        std::string error;
        bool declared = false;
        for_each_field([&](std::size_t i, const auto& f) {
          if (declared || key != f.key) return;
          declared = true;
          if (seen[i]) {
            error = fmt::format("\"{}\" given twice", f.key);
          } else {
            seen[i] = true;
            error = read_into(record, f, value);
          }
        });
        if (!error.empty()) return fail(std::move(error));
      }
    } else if (v.is_array()) {
      if (v.size() > kCount) return fail(fmt::format("more than {} values", kCount));
      std::string error;
      for_each_field([&](std::size_t i, const auto& f) {
        if (!error.empty() || i >= v.size()) return;
        seen[i] = true;
        error = read_into(record, f, v[i]);
      });
      if (!error.empty()) return fail(std::move(error));
      std::string missing;
      for_each_field([&](std::size_t i, const auto& f) {
        if (i >= v.size() && f.absent != Absent::Default && missing.empty())
          missing = fmt::format("\"{}\" is missing", f.key);
      });
      if (!missing.empty()) return fail(std::move(missing));
      return record;
    } else {
      return detail::type_error("an object", v);
    }
    std::string missing;
    for_each_field([&](std::size_t i, const auto& f) {
      if (!seen[i] && f.absent == Absent::Required && missing.empty())
        missing = fmt::format("\"{}\" is missing", f.key);
    });
    if (!missing.empty()) return fail(std::move(missing));
    return record;
  }

  static Json write(const R& record) {
    Json out = Json::object();
    for_each_field([&](std::size_t, const auto& f) {
      using T = std::decay_t<decltype(record.*(f.member))>;
      if (f.written == Written::Never) return;
      if constexpr (is_optional<T>::value) {
        if (f.written == Written::OmitWhenNone && !(record.*(f.member))) return;
      }
      out[std::string(f.key)] = Codec<T>::write(record.*(f.member));
    });
    return out;
  }

 private:
  template <class Fn>
  static void for_each_field(Fn&& fn) {
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (fn(i++, f), ...);
        },
        Record<R>::fields);
  }

  template <class F>
  static std::string read_into(R& record, const F& f, const Json& value) {
    using T = std::decay_t<decltype(record.*(f.member))>;
    auto r = Codec<T>::read(value);
    if (!r) return fmt::format("\"{}\": {}", f.key, r.error().sentence);
    record.*(f.member) = std::move(r).value();
    return {};
  }
};

}  // namespace json
}  // namespace kelo

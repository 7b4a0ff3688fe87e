#pragma once
// A value or the reason it could not be had. The system has no error codes: a failure the
// page can see is one finished English sentence, shown to the user as it stands.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelo {

struct Failure {
  std::string sentence;  // for the user, as it stands
  std::string detail;    // for the log only; never a token or a password

  bool operator==(const Failure&) const = default;
};

template <class E>
struct Unexpected {
  E error;
};

// `return fail("Sign in to Kelo first.");` converts to any Result<T>.
inline Unexpected<Failure> fail(std::string sentence, std::string detail = {}) {
  return {Failure{std::move(sentence), std::move(detail)}};
}
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Unexpected<F> error) : v_(std::in_place_index<1>, std::move(error.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

using Status = Result<std::monostate>;
inline Status ok_status() { return std::monostate{}; }

// The user's sentence of a Result<_, Failure>.
template <class T>
const std::string& sentence_of(const Result<T>& r) {
  return r.error().sentence;
}

}  // namespace kelo

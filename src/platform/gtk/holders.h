#pragma once
// Ownership of GObject references on the desktop side: `Ref<T>` holds one reference and drops
// it when it goes or is reset, so no path (an early return, a failure, shutting down) leaks or
// drops a reference twice. Pass `get()` where a C call takes the pointer through `...` or a
// type-cast macro (GTK_MENU(x), G_OBJECT(x)).
//
// Threads: a holder is used on the thread that owns the object (the main thread for GTK).

#include <glib-object.h>

#include <utility>

namespace kelo::platform::gtk {

template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a `*_new` result, or one from g_object_ref).
  explicit Ref(T* owned) : ptr_(owned) {}
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  void reset(T* owned = nullptr) {
    if (ptr_ != nullptr) g_object_unref(ptr_);
    ptr_ = owned;
  }
  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }  // NOLINT: the C calls take the plain pointer
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace kelo::platform::gtk

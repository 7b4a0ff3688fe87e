#pragma once
// Ownership of GLib and GTK references on the desktop side, one way for every kind:
// - a local that lives to the end of its scope: `g_autoptr(Type)` / `g_autofree`;
// - anything that is stored, moved or returned: `Ref<T>`, which holds one reference and drops it
//   when it goes or is reset, so no path (an early return, a failure, shutting down) leaks or
//   drops a reference twice. GObjects are dropped with g_object_unref; the reference-counted
//   types that are not GObjects are dropped by their own function (see `release` below).
// Pass `get()` where a C call takes the pointer through `...` or a type-cast macro (GTK_MENU(x),
// G_OBJECT(x)).
//
// Threads: a holder is used on the thread that owns the object (the main thread for GTK).

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

namespace kelo::platform::gtk {

namespace holders {
// The types that are not GObjects, each with its own release; every other T is a GObject.
inline void release(GBytes* p) { g_bytes_unref(p); }
inline void release(GHashTable* p) { g_hash_table_unref(p); }
inline void release(GKeyFile* p) { g_key_file_unref(p); }
inline void release(GMainLoop* p) { g_main_loop_unref(p); }
inline void release(GVariant* p) { g_variant_unref(p); }
inline void release(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
inline void release(WebKitApplicationInfo* p) { webkit_application_info_unref(p); }
template <class T>
void release(T* p) {
  g_object_unref(p);
}
}  // namespace holders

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
    if (ptr_ != nullptr) holders::release(ptr_);
    ptr_ = owned;
  }
  // Gives the reference up to the caller, who then owns it.
  T* release() { return std::exchange(ptr_, nullptr); }
  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }  // NOLINT: the C calls take the plain pointer
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

// The message of a GLib error, for the log; "unknown error" when there is none.
inline std::string error_text(const GError* error) {
  return error != nullptr ? error->message : "unknown error";
}

}  // namespace kelo::platform::gtk

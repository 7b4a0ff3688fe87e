// Global shortcuts, grabbed on the X display through keybinder.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

void GtkApp::Impl::on_key(const char* keystring, void* data) {
  auto* impl = static_cast<Impl*>(data);
  std::function<void()> callback;
  {
    std::lock_guard lock(impl->shortcuts_mutex);
    for (const auto& [text, shortcut] : impl->shortcuts) {
      if (shortcut.keystring == keystring) callback = shortcut.on_press;
    }
  }
  try {
    if (callback) callback();
  } catch (...) {
    log::error(kTarget, "shortcut handler failed for {}", keystring);
  }
}

void GtkApp::unregister_all_shortcuts() {
  auto removed = impl_->on_main<std::monostate>([this]() -> Status {
    std::lock_guard lock(impl_->shortcuts_mutex);
    for (const auto& [text, shortcut] : impl_->shortcuts)
      keybinder_unbind_all(shortcut.keystring.c_str());
    impl_->shortcuts.clear();
    return ok_status();
  });
  (void)removed;
}

Status GtkApp::register_shortcut(std::string_view accelerator, std::function<void()> on_press) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return unexpected(std::move(parsed).error());
  std::string keystring = parsed->gtk();
  auto shared = std::make_shared<std::function<void()>>(std::move(on_press));
  return impl_->on_main<std::monostate>(
      [this, text = std::string(accelerator), keystring, shared]() -> Status {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(keystring.c_str(), &key, &mods);
        if (key == 0) return fail(fmt::format("unknown key in `{}`", text));
        {
          std::lock_guard lock(impl_->shortcuts_mutex);
          if (impl_->shortcuts.count(text))
            return fail(fmt::format("{} is registered already", text));
          for (const auto& [other, shortcut] : impl_->shortcuts) {
            if (shortcut.keystring == keystring)
              return fail(fmt::format("{} is registered already as {}", text, other));
          }
        }
        if (!keybinder_bind(keystring.c_str(), &Impl::on_key, impl_.get()))
          return fail(fmt::format("the key combination {} is taken", text));
        std::lock_guard lock(impl_->shortcuts_mutex);
        impl_->shortcuts[text] = Impl::Shortcut{keystring, std::move(*shared)};
        return ok_status();
      });
}

Status GtkApp::unregister_shortcut(std::string_view accelerator) {
  return impl_->on_main<std::monostate>([this, text = std::string(accelerator)]() -> Status {
    std::lock_guard lock(impl_->shortcuts_mutex);
    auto it = impl_->shortcuts.find(text);
    if (it == impl_->shortcuts.end()) return fail(fmt::format("{} is not registered", text));
    keybinder_unbind_all(it->second.keystring.c_str());
    impl_->shortcuts.erase(it);
    return ok_status();
  });
}

bool GtkApp::is_shortcut_registered(std::string_view accelerator) {
  std::lock_guard lock(impl_->shortcuts_mutex);
  return impl_->shortcuts.count(accelerator) > 0;
}

}  // namespace kelo::platform::gtk

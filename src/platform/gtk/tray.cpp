// The tray: the indicator (made only while a tray host is on the bus), its menu and the icon
// files it takes.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

Status GtkApp::Impl::create_tray(TrayDescription tray) {
  if (tray_ready) return fail("The tray icon exists already.");
  std::filesystem::path icon = tray.icon;
  if (icon.empty()) {
    auto written = self->write_icon_png("kelo", config.default_icon.width,
                                        config.default_icon.height, config.default_icon.rgba);
    if (!written) return unexpected(std::move(written).error());
    icon = *written;
  }
  menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  for (const auto& item : tray.menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case TrayItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case TrayItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    if (item.kind != TrayItem::Kind::Separator) {
      if (item.id.empty() || tray_items.count(item.id)) {
        gtk_widget_destroy(widget);
        return fail(fmt::format("The tray item \"{}\" has no id of its own.", item.text));
      }
      if (!item.accelerator.empty()) {
        auto parsed = parse_accelerator(item.accelerator);
        guint key = 0;
        GdkModifierType mods{};
        if (parsed) gtk_accelerator_parse(parsed->gtk().c_str(), &key, &mods);
        if (key != 0) {
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
          if (GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        }
      }
      g_object_set_data_full(G_OBJECT(widget), "kelo-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_menu_activate), this);
      tray_items[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
    gtk_widget_show(widget);
  }
  on_tray_select = std::move(tray.on_select);
  tray_id = tray.id;
  tray_icon = icon;
  tray_title = tray.tooltip;
  tray_secondary_item = tray.secondary_activate_item;
  tray_ready = true;

  // Without a tray host the indicator library falls back to an embedded status icon, which
  // crashes on this desktop: the fallback is switched off, and the indicator is made only
  // once the bus says a host is there.
  if (auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE))) {
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    g_type_class_unref(klass);
  }
  tray_host_watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayHost, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       &Impl::on_tray_host_appeared, &Impl::on_tray_host_vanished, this, nullptr);
  return ok_status();
}

void GtkApp::Impl::on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*,
                                         gpointer data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  impl->tray_host_present = true;
  if (impl->indicator || !impl->running) return;
  if (impl->warned_no_tray_host) log::info(kTarget, "a tray host appeared; showing the tray icon");
  if (auto made = impl->make_indicator(); !made)
    log::error(kTarget, "tray: {}", made.error().sentence);
}

void GtkApp::Impl::on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  impl->tray_host_present = false;
  // An indicator that exists re-registers by itself when a host returns.
  if (impl->indicator) {
    log::info(kTarget, "the tray host went away: closing Kelo's window quits it until one returns");
    return;
  }
  if (impl->warned_no_tray_host) return;
  impl->warned_no_tray_host = true;
  log::warn(kTarget,
            "no tray host is running: Kelo has no tray icon until one starts; launch Kelo "
            "again to open its window, close the window to quit");
}

Status GtkApp::Impl::make_indicator() {
  std::string dir = tray_icon.parent_path().string();
  std::string name = tray_icon.stem().string();
  indicator.reset(app_indicator_new_with_path(
      tray_id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str()));
  if (!indicator) return fail("Kelo couldn't create its tray icon.");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator, tray_title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu.get()));
  if (!tray_secondary_item.empty()) {
    if (auto it = tray_items.find(tray_secondary_item); it != tray_items.end())
      app_indicator_set_secondary_activate_target(indicator, it->second);
  }
  return ok_status();
}

void GtkApp::Impl::on_menu_activate(GtkMenuItem* item, gpointer data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  if (impl->updating_tray) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelo-id"));
  if (!id) return;
  try {
    if (impl->on_tray_select) impl->on_tray_select(id);
  } catch (...) {
    log::error(kTarget, "tray handler failed for {}", id);
  }
}

Status GtkApp::Impl::tray_action(std::function<Status()> action) {
  if (on_main_thread()) return action();
  if (!tray_ready) return fail("Kelo has no tray icon.");
  post([action = std::move(action)] {
    auto status = action();
    if (!status) log::warn(kTarget, "tray: {}", status.error().sentence);
  });
  return ok_status();
}

GtkWidget* GtkApp::Impl::tray_item(std::string_view id) {
  auto it = tray_items.find(id);
  return it == tray_items.end() ? nullptr : it->second;
}

Status GtkApp::create_tray(TrayDescription tray) {
  auto shared = std::make_shared<TrayDescription>(std::move(tray));
  return impl_->on_main<std::monostate>(
      [this, shared] { return impl_->create_tray(std::move(*shared)); });
}

Result<std::filesystem::path> GtkApp::write_icon_png(std::string_view name, int width, int height,
                                                     std::span<const std::uint8_t> rgba) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return fail("The icon's pixels don't match its size.");
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.')
    return fail("The icon's name isn't a plain file name.");
  std::filesystem::path dir =
      std::filesystem::path(g_get_user_runtime_dir()) / impl_->config.identity.identifier / "icons";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(fmt::format("Couldn't create {}: {}", dir.string(), std::strerror(errno)));
  std::filesystem::path file = dir / fmt::format("{}.png", name);
  g_autoptr(GBytes) pixels = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  std::string tmp = file.string() + ".tmp";
  g_autoptr(GError) error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return fail(fmt::format("Couldn't write {}: {}", file.string(), error_text(error)));
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail(fmt::format("Couldn't write {}: {}", file.string(), ec.message()));
  return file;
}

bool GtkApp::has_tray() { return impl_->tray_ready.load(); }

bool GtkApp::tray_shown() { return impl_->tray_ready.load() && impl_->tray_host_present.load(); }

Status GtkApp::set_tray_item_text(std::string_view item, std::string_view text) {
  return impl_->tray_action([this, item = std::string(item), text = std::string(text)]() -> Status {
    GtkWidget* widget = impl_->tray_item(item);
    if (!widget) return fail(fmt::format("There is no tray item \"{}\".", item));
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
    return ok_status();
  });
}

Status GtkApp::set_tray_item_checked(std::string_view item, bool checked) {
  return impl_->tray_action([this, item = std::string(item), checked]() -> Status {
    GtkWidget* widget = impl_->tray_item(item);
    if (!widget || !GTK_IS_CHECK_MENU_ITEM(widget))
      return fail(fmt::format("There is no tray check item \"{}\".", item));
    // Setting the mark activates the item in GTK; that is not the user's choice.
    impl_->updating_tray = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    impl_->updating_tray = false;
    return ok_status();
  });
}

Status GtkApp::set_tray_icon(const std::filesystem::path& png) {
  return impl_->tray_action([this, png]() -> Status {
    if (!impl_->tray_ready) return fail("Kelo has no tray icon.");
    if (!png.is_absolute()) return fail("The tray icon must be an absolute file path.");
    impl_->tray_icon = png;
    if (!impl_->indicator) return ok_status();  // shown when a tray host appears
    std::string dir = png.parent_path().string();
    std::string name = png.stem().string();
    const char* shown_dir = app_indicator_get_icon_theme_path(impl_->indicator);
    if (dir != (shown_dir ? shown_dir : ""))
      app_indicator_set_icon_theme_path(impl_->indicator, dir.c_str());
    app_indicator_set_icon_full(impl_->indicator, name.c_str(),
                                impl_->config.identity.product_name.c_str());
    return ok_status();
  });
}

Status GtkApp::set_tray_tooltip(std::string_view text) {
  return impl_->tray_action([this, text = std::string(text)]() -> Status {
    if (!impl_->tray_ready) return fail("Kelo has no tray icon.");
    impl_->tray_title = text;
    if (impl_->indicator) app_indicator_set_title(impl_->indicator, text.c_str());
    return ok_status();
  });
}

GtkMenu* GtkApp::tray_menu() { return impl_->menu ? GTK_MENU(impl_->menu.get()) : nullptr; }

}  // namespace kelo::platform::gtk

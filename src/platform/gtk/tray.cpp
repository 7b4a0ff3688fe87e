// The tray: the indicator (made only while a tray host is on the bus), its menu and the icon
// files it takes.
#include "platform/gtk/app_impl.h"
#include "util/files.h"

namespace kelo::platform::gtk {

namespace {

constexpr std::string_view kIconPrefix = "kelo";

// A file this helper wrote for an earlier icon: "kelo.png" (the name before icons were named by
// their pixels), "kelo-<hash>.png", or a temporary one of those left by a stopped write.
bool is_default_icon_file(const std::string& name) {
  if (!name.starts_with(kIconPrefix)) return false;
  const std::string_view rest = std::string_view(name).substr(kIconPrefix.size());
  if (!rest.starts_with(".") && !rest.starts_with("-")) return false;
  return name.ends_with(".png") || name.ends_with(".png.tmp");
}

}  // namespace

Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder,
                                              const config::Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return fail("The icon's pixels don't match its size.");
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  const std::string size = fmt::format("{}x{}:", icon.width, icon.height);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(size.data()),
                    static_cast<gssize>(size.size()));
  g_checksum_update(checksum, icon.rgba.data(), static_cast<gssize>(icon.rgba.size()));
  const std::string hash = std::string(g_checksum_get_string(checksum)).substr(0, 16);
  const std::filesystem::path file = folder / fmt::format("{}-{}.png", kIconPrefix, hash);

  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) return file;

  threads::blocking_call("writing the tray icon");
  constexpr std::string_view kNotSaved = "Kelo couldn't save its tray icon.";
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(std::string(kNotSaved),
                fmt::format("creating {}: {}", folder.string(), ec.message()));
  g_autoptr(GBytes) pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                          icon.width, icon.height, icon.width * 4);
  g_autofree gchar* png = nullptr;
  gsize png_size = 0;
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr))
    return fail(std::string(kNotSaved), fmt::format("encoding the icon: {}", error_text(error)));
  if (auto written = files::write_atomically(file, std::string_view(png, png_size)); !written)
    return fail(std::string(kNotSaved),
                fmt::format("writing {}: {}", file.string(), written.error().sentence));

  // The icons of earlier versions; the folder's other files and folders are not this helper's.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() != file && is_default_icon_file(name) && !entry.is_directory(ec))
      std::filesystem::remove(entry.path(), ec);
  }
  return file;
}

Status GtkApp::Impl::create_tray(TrayDescription tray) {
  if (tray_ready) return fail("The tray icon exists already.");
  const std::filesystem::path icon = tray.icon;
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
  g_autoptr(GTypeClass) type_class = static_cast<GTypeClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  if (auto* klass = reinterpret_cast<AppIndicatorClass*>(type_class)) {
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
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
  if (tray.icon.empty()) {
    auto data = data_dir();
    if (!data) return fail("Kelo couldn't find its application-data folder.");
    auto write = [&] { return write_tray_icon(*data / "tray", impl_->config.default_icon); };
    // Written only at the first start (or when the icon changed): a disk sync, so never on the
    // main thread.
    auto written = threads::on_main_thread() ? threads::wait_off_main(write) : write();
    // An icon that cannot be written (a full disk) leaves the tray without a picture; its menu
    // still works, so start-up goes on.
    if (!written) log::warn(kTarget, "tray icon: {}", written.error().detail);
    tray.icon = written ? *written : *data / "tray" / "kelo.png";
  }
  auto shared = std::make_shared<TrayDescription>(std::move(tray));
  return impl_->on_main<std::monostate>(
      [this, shared] { return impl_->create_tray(std::move(*shared)); });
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

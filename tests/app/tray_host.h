#pragma once
// A tray host for a private session bus: the StatusNotifierWatcher that a desktop's panel
// provides. With it the tray registers as it does on a desktop, instead of falling back to the
// old embedded tray icon, which Xvfb has no place for.

#include <memory>
#include <optional>
#include <string>

namespace kelo::testing {

class TrayHost {
 public:
  // Connects to the bus at `address` and owns "org.kde.StatusNotifierWatcher" there; serves it
  // from a thread of its own until destroyed.
  explicit TrayHost(const std::string& address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // True once the name is owned.
  bool ready() const;
  // The items that registered, so far.
  int registered_items() const;
  // A `gdbus call` prefix addressing the first registered item's object, or "" before one
  // registered ("--dest :1.5 --object-path /org/ayatana/NotificationItem/kelo").
  std::string first_item() const;
  // Chooses the first registered item's menu entry labelled `label` through the item's exported
  // menu, as a panel does when the user clicks it. False when there is no such entry.
  bool choose(const std::string& label) const;
  // True when the first registered item's menu has an entry labelled `label` now.
  bool has(const std::string& label) const;

 private:
  struct Entry {
    std::string sender;
    std::string menu_path;
    int id;
  };
  std::optional<Entry> find(const std::string& label) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::testing

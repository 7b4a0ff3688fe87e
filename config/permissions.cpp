#include <fmt/format.h>

#include "config/config.h"

namespace kelo::config {

namespace {

constexpr std::string_view kBuiltinPrefix = "plugin:";

bool grant_matches(const Grant& grant, std::string_view window_label, bool from_app_origin) {
  // Every grant of this program is for the application's own pages; a remote grant would name
  // its addresses, and none exists.
  if (grant.local != from_app_origin) return false;
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

bool any_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& table,
                 std::string_view command, std::string_view window_label, bool from_app_origin) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, window_label, from_app_origin)) return true;
  }
  return false;
}

}  // namespace

Permissions::Permissions(std::map<std::string, std::vector<Grant>, std::less<>> allowed,
                         std::map<std::string, std::vector<Grant>, std::less<>> denied)
    : allowed_(std::move(allowed)), denied_(std::move(denied)) {}

Status Permissions::check(std::string_view command, std::string_view window_label,
                          bool from_app_origin) const {
  auto refuse = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
  if (command.substr(0, kBuiltinPrefix.size()) != kBuiltinPrefix) {
    // The program's own commands have no grants: the application's pages may call them all,
    // and no other page may call any.
    if (!from_app_origin) return refuse();
    return ok_status();
  }
  if (any_matches(denied_, command, window_label, from_app_origin)) return refuse();
  if (!any_matches(allowed_, command, window_label, from_app_origin)) return refuse();
  return ok_status();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kelo::config

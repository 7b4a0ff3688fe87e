#include "computer/computer_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "computer/args.h"
#include "computer/command.h"
#include "computer/file_tasks.h"
#include "computer/profile_scan.h"
#include "computer/sysinfo.h"
#include "computer/text.h"

namespace kelo::computer_tasks {
namespace {

constexpr std::size_t kCapChars = 60'000;

}  // namespace

Outcome Outcome::fail(std::string message) {
  Outcome out;
  out.error = std::move(message);
  return out;
}

Outcome Outcome::success(std::string output, Json data) {
  Outcome out;
  out.output = std::move(output);
  out.data = sorted_keys(data);
  out.ok = true;
  return out;
}

Outcome execute(std::string_view kind, const Json& args, const std::filesystem::path& home) {
  return execute(kind, args, home, Services{});
}

Outcome execute(std::string_view kind, const Json& args, const std::filesystem::path& home,
                const Services& services) {
  if (kind == "read_file") return read_file(args, home);
  if (kind == "list_files") return list_files(args, home);
  if (kind == "find_files") return find_files(args, home);
  if (kind == "system_info") {
    if (services.system != nullptr) return system_info(*services.system);
    return system_info(proc_system_source());
  }
  if (kind == "run_command") {
    if (services.runner != nullptr) return run_command(args, *services.runner);
    return run_command(args, system_runner());
  }
  if (kind == "scan_profile") {
    if (services.places != nullptr) return scan_profile(home, *services.places);
    return scan_profile(home, places_from_environment(home));
  }
  return Outcome::fail(fmt::format("Kelo doesn't know how to do \"{}\" on this computer.", kind));
}

bool is_data_kind(std::string_view kind) {
  return kind == "read_file" || kind == "list_files" || kind == "find_files" ||
         kind == "run_command" || kind == "scan_profile";
}

std::string cap_text(std::string_view text) { return cap_text(text, 0); }

std::string cap_text(std::string_view text, std::uint64_t uncounted) {
  const std::uint64_t total = char_count(text) + uncounted;
  if (total <= kCapChars) return std::string(text);
  std::string out(text.substr(0, prefix_bytes(text, kCapChars)));
  out += fmt::format("\n[{} more characters cut]", total - kCapChars);
  return out;
}

std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes);
  int i = 0;
  while (x >= 1024.0 && i < 4) {
    x /= 1024.0;
    ++i;
  }
  // printf rounds a tie to the even digit (1.25 gives 1.2), as the sizes are meant to read.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[i]);
  return buf;
}

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const std::pair<const std::string, Json>*> members;
  for (const auto& member : json::members(value)) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (const auto* member : members) out[member->first] = sorted_keys(member->second);
  return out;
}

// ---- Args ---------------------------------------------------------------------------------

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, value] : json::members(args_)) {
    if (name != key) continue;
    if (found != nullptr) return nullptr;  // given twice: neither value counts
    found = &value;
  }
  return found;
}

std::optional<std::string> Args::raw_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool repeats_a_key(const Json& value) {
  if (value.is_array()) {
    for (const auto& item : value)
      if (repeats_a_key(item)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  const auto& members = json::members(value);
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const auto& [name, item] : members) {
    names.push_back(name);
    if (repeats_a_key(item)) return true;
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

std::string Args::text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(trim(v->get_ref<const std::string&>()));
}

bool Args::flag(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> Args::count(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace kelo::computer_tasks

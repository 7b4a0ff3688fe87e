#include "computer/risk.h"

#include <array>
#include <utility>
#include <vector>

#include "computer/regex.h"

namespace kelo::computer_tasks {
namespace {

struct Risk {
  Regex pattern;
  std::string_view reason;
};

// Several patterns name Windows and macOS tools on purpose: the assistant proposes commands for
// any computer, and a warning that is too eager costs one tick of a box.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRisks{{
    {R"((?i)-(e|en|enc|enco|encod|encode|encodedcommand)\b|\b(iex|invoke-expression|frombase64string)\b)",
     "It executes encoded or dynamically constructed instructions."},
    {R"((?i)\b(iwr|irm|curl|wget|invoke-webrequest|invoke-restmethod|webclient|httpclient|downloadstring|start-bitstransfer|ssh|scp|sftp|nc|netcat)\b|https?://)",
     "It can send data to or download code from the network."},
    {R"((?i)\.ssh|\.aws|\.azure|\.gnupg|\.env\b|id_rsa|id_ed25519|\.kelo_key|keychain|credential|login data)",
     "It references protected credentials or private files."},
    {R"((?i)\b(rm|rmdir|del|erase|rd)\b.*(-[a-z]*r|/s|\*)|(?i)Remove-Item\b)",
     "It deletes files or folders."},
    {R"((?i)\b(reg)\s+(add|delete|import)\b|(?i)\bregedit\b|(?i)(New|Set|Remove)-ItemProperty\b)",
     "It changes the Windows registry."},
    {R"((?i)\b(taskkill|kill|pkill|killall)\b|(?i)Stop-Process\b)",
     "It force-stops running programs."},
    {R"((?i)\b(apt|apt-get|yum|dnf|pacman|brew|winget|choco|snap|pip|pip3|npm|gem|cargo)\b.*\b(install|uninstall|remove|purge|add)\b|(?i)\bmsiexec\b|(?i)(Install|Uninstall)-Package\b)",
     "It installs or removes software."},
    {R"((?i)Set-MpPreference|DisableRealtimeMonitoring|Add-MpPreference|(?i)\bnetsh\b.*\bfirewall|(?i)Set-ExecutionPolicy|(?i)\bdefender\b)",
     "It changes security or antivirus settings."},
    {R"((?i)\b(shutdown|reboot|halt|poweroff)\b|(?i)\b(sc|systemctl|service)\b.*\b(stop|disable|delete|config|mask)\b|(?i)Set-Service\b|(?i)\bnet\s+(user|localgroup)\b|(?i)Set-LocalUser\b)",
     "It changes system settings, services or accounts."},
    {R"((?i)\b(chmod|chown|icacls|takeown|attrib)\b)", "It changes file permissions or ownership."},
    {R"((?i)\bformat(\.com)?\s+[a-z]:|(?i)\b(mkfs(\.\w+)?|diskpart|fdisk)\b($|[^-])|(?i)Clear-Disk|(?i)Format-Volume|(?i)Initialize-Disk|(?i)\bdd\b\s+if=)",
     "It can erase or reformat a disk."},
}};

const std::vector<Risk>& risks() {
  static const std::vector<Risk> list = [] {
    std::vector<Risk> out;
    out.reserve(kRisks.size());
    for (const auto& [pattern, reason] : kRisks) out.push_back(Risk{Regex(pattern), reason});
    return out;
  }();
  return list;
}

}  // namespace

std::optional<std::string> risky_command(std::string_view command) {
  if (command.size() > kMaxJudgedBytes) return std::string(kUnjudged);
  for (const Risk& risk : risks()) {
    switch (risk.pattern.find(command)) {
      case Regex::Found::Yes:
        return std::string(risk.reason);
      case Regex::Found::Unknown:
        return std::string(kUnjudged);
      case Regex::Found::No:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace kelo::computer_tasks

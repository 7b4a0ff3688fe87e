#include "meetings/meeting_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "client/endpoints.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/subsystems.h"
#include "util/log.h"
#include "voice/wav.h"

namespace kelo::meeting {
namespace {

constexpr std::uint32_t kSampleRate = 16000;

// Creates `dir` as a private folder when it is missing; true when it exists as a folder.
bool private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// "+123" or "123" as a 64-bit count; none for anything else or a value that does not fit.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_refusal(const api::ApiError& error) {
  if (!std::holds_alternative<api::ApiError::Server>(error.kind)) return false;
  const auto status = error.status();
  return status == 409 || status == 413 || status == 422;
}

std::string part_file_name(std::string_view source, double offset_s) {
  const double ms = std::round(offset_s * 1000.0);
  std::uint64_t whole = 0;
  if (std::isnan(ms) || ms <= 0.0) {
    whole = 0;
  } else if (ms >= 18446744073709551616.0) {  // 2^64
    whole = std::numeric_limits<std::uint64_t>::max();
  } else {
    whole = static_cast<std::uint64_t>(ms);
  }
  return fmt::format("{}_{}.wav", source, whole);
}

std::string offset_text(double offset_s) { return fmt::format("{:.1f}", offset_s); }

api::ApiResult<std::monostate> upload_part(const api::Client& client, std::string_view meeting_id,
                                           const std::vector<std::uint8_t>& wav,
                                           std::string_view source, double offset_s, Clock& clock,
                                           const Deps& deps, std::stop_token quit) {
  api::ApiError last;
  for (std::size_t attempt = 0; attempt < deps.retry_waits.size(); ++attempt) {
    api::Form form;
    form.push_back(
        {"audio", std::string(wav.begin(), wav.end()), fmt::format("{}.wav", source), "audio/wav"});
    form.push_back({"source", std::string(source), std::nullopt, std::nullopt});
    form.push_back({"offset_s", offset_text(offset_s), std::nullopt, std::nullopt});
    auto sent =
        api::check_response(client
                                .req(api::Method::Post, api::endpoint::meeting_audio(meeting_id),
                                     client.time_limits().transfer)
                                .form(std::move(form))
                                .send());
    if (sent) return std::monostate{};
    last = std::move(sent).error();
    if (quit.stop_requested() || last.is_session_ended() || is_refusal(last))
      return unexpected(last);
    if (!clock.sleep_for(deps.retry_waits[attempt], quit)) return unexpected(last);
  }
  return unexpected(last);
}

bool keep_on_disk(const std::filesystem::path& folder, std::string_view source, double offset_s,
                  const std::vector<std::uint8_t>& wav) {
  std::error_code ec;
  const auto meetings = folder.parent_path();
  std::filesystem::create_directories(meetings.parent_path(), ec);
  if (!private_folder(meetings) || !private_folder(folder)) {
    log::warn(kLogTarget, "meeting: couldn't create {}: {}", folder.string(), std::strerror(errno));
    return false;
  }
  const std::string name = part_file_name(source, offset_s);
  const auto final_path = folder / name;
  const auto temp_path = folder / ("." + name + ".tmp");
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::warn(kLogTarget, "meeting: couldn't keep {}: {}", name, std::strerror(errno));
    return false;
  }
  bool ok = write_all(fd, wav) && ::fsync(fd) == 0;
  const int saved_errno = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp_path.c_str(), final_path.c_str()) == 0) return true;
  log::warn(kLogTarget, "meeting: couldn't keep {}: {}", name,
            std::strerror(ok ? errno : saved_errno));
  ::unlink(temp_path.c_str());
  return false;
}

std::vector<KeptFile> pending_files(const std::filesystem::path& folder) {
  std::vector<KeptFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
    const auto underscore = name.find('_');
    if (underscore == std::string::npos) continue;
    const std::string source = name.substr(0, underscore);
    if (source != "mic" && source != "system") continue;
    if (underscore + 1 > name.size() - 4) continue;
    auto count = parse_count(
        std::string_view(name).substr(underscore + 1, name.size() - 4 - underscore - 1));
    if (!count) continue;
    files.push_back({entry.path(), source, static_cast<double>(*count) / 1000.0});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const KeptFile& a, const KeptFile& b) { return a.offset_s < b.offset_s; });
  return files;
}

std::optional<std::string> Outcome::text() const {
  std::vector<std::string> sentences;
  if (microphone_lost) sentences.emplace_back(kMicrophoneLost);
  if (finish_error) {
    sentences.push_back(fmt::format("Couldn't ask Kelo for the notes: {}", *finish_error));
  } else if (kept > 0) {
    sentences.push_back(fmt::format(
        "{} part(s) of the recording couldn't be uploaded; they're kept on this computer.", kept));
  }
  if (lost > 0) sentences.push_back(fmt::format("{} part(s) of the recording were lost.", lost));
  if (sentences.empty()) return std::nullopt;
  std::string text = sentences.front();
  for (std::size_t i = 1; i < sentences.size(); ++i) text += " " + sentences[i];
  return text;
}

void upload_all(platform::App& app, api::Client client, std::shared_ptr<Run> run,
                voice::Receiver<Chunk> parts) {
  auto& meetings = app.state<Meetings>();
  const Deps& deps = meetings.deps();
  Clock& clock = app.clock();
  client.abandon_on(run->abort);
  const std::stop_token quit = run->quit.get_token();
  Outcome outcome;

  // The recording: each part goes out as it comes; one that cannot is kept for later.
  while (auto chunk = parts.recv()) {
    const auto wav = wav::encode(chunk->samples, kSampleRate);
    if (!quit.stop_requested()) {
      auto sent =
          upload_part(client, run->id, wav, chunk->source, chunk->offset_s, clock, deps, quit);
      if (sent) continue;
      const auto& error = sent.error();
      log::warn(kLogTarget, "meeting: the {} part at {} s didn't upload: {}", chunk->source,
                offset_text(chunk->offset_s), error.message());
      // An abandoned request looks like a refusal; at shutdown the part is kept instead.
      if (!quit.stop_requested() && is_refusal(error)) {
        ++outcome.lost;
        continue;
      }
    }
    if (!keep_on_disk(run->folder, chunk->source, chunk->offset_s, wav)) ++outcome.lost;
  }
  if (run->recorder.joinable()) run->recorder.join();
  outcome.microphone_lost = run->mic_lost->load();

  if (quit.stop_requested()) {
    log::info(kLogTarget, "meeting {}: parts not yet sent are kept on this computer", run->id);
    meetings.end_run(run);
    return;
  }

  // The recorder ended by itself (the microphone went away): the recording ends here.
  {
    std::lock_guard lock(meetings.active_mutex);
    if (meetings.active && meetings.active->id == run->id) {
      meetings.active.reset();
      publish(app, Change::ended());
    }
  }

  for (const auto& file : pending_files(run->folder)) {
    if (quit.stop_requested()) break;
    auto wav = read_whole(file.path);
    if (!wav) continue;
    auto sent = upload_part(client, run->id, *wav, file.source, file.offset_s, clock, deps, quit);
    if (sent) {
      std::error_code ec;
      std::filesystem::remove(file.path, ec);
    } else {
      ++outcome.kept;
    }
  }
  if (quit.stop_requested()) {
    meetings.end_run(run);
    return;
  }
  ::rmdir(run->folder.c_str());

  auto finished = client.post_json<Json>(api::endpoint::meeting_finish(run->id), Json::object());
  if (!finished)
    outcome.finish_error = finished.error().message();
  else
    subsystems(app).background->briefs_soon(app);  // the notes arrive as a brief
  hold_voice(app, deps, false);

  const auto text = outcome.text();
  log::info(kLogTarget, "meeting {} saved{}", run->id, text ? ": " + *text : std::string());
  notify(app, kNotesTitle, text ? *text : std::string(kSavedText));
  publish(app, Change::saved(text));
  meetings.end_run(run);
}

}  // namespace kelo::meeting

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
#include "util/files.h"
#include "util/log.h"
#include "voice/wav.h"

namespace kelo::meeting {
namespace {

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uintmax_t kMaxMeetingFileBytes = 64 * 1024;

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

// Writes `bytes` as `folder`/`name` (folders created private, the file 0600) under a temporary
// name, flushed and renamed into place: the file is whole or missing.
bool write_private(const std::filesystem::path& folder, const std::string& name,
                   const std::vector<std::uint8_t>& bytes) {
  if (!private_meeting_folder(folder)) {
    log::warn(kLogTarget, "meeting: couldn't create {}: {}", folder.string(), std::strerror(errno));
    return false;
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = files::write_atomically(folder / name, content, 0600); !written) {
    log::warn(kLogTarget, "meeting: couldn't keep {}: {}", name, written.error().sentence);
    return false;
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

void forget_meeting(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove(folder / kMeetingFile, ec);
  ::rmdir(folder.c_str());
}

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

std::string journal_file_name(std::string_view source, double offset_s) {
  std::string name = part_file_name(source, offset_s);
  name.replace(name.size() - 4, 4, ".pcm");
  return name;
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

bool private_meeting_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto meetings = folder.parent_path();
  std::filesystem::create_directories(meetings.parent_path(), ec);
  return private_folder(meetings) && private_folder(folder);
}

bool keep_on_disk(const std::filesystem::path& folder, std::string_view source, double offset_s,
                  const std::vector<std::uint8_t>& wav) {
  return write_private(folder, part_file_name(source, offset_s), wav);
}

bool write_meeting_file(const std::filesystem::path& folder, const MeetingFile& meeting) {
  Json body = Json::object();
  body["id"] = meeting.id;
  body["server_url"] = meeting.server_url;
  const std::string text = json::dump(body);
  return write_private(folder, std::string(kMeetingFile),
                       std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::optional<MeetingFile> read_meeting_file(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto path = folder / kMeetingFile;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxMeetingFileBytes || std::filesystem::is_symlink(path, ec))
    return std::nullopt;
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("id");
  auto server = parsed->find("server_url");
  if (id == parsed->end() || server == parsed->end() || !id->is_string() || !server->is_string())
    return std::nullopt;
  return MeetingFile{id->get<std::string>(), server->get<std::string>()};
}

bool append_samples(const std::filesystem::path& path, std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t sample : samples) {
    const auto u = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

std::optional<std::vector<std::uint8_t>> kept_wav(const KeptFile& file) {
  auto bytes = read_whole(file.path);
  if (!bytes || !file.raw) return bytes;
  std::vector<std::int16_t> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
        (*bytes)[2 * i] | (static_cast<std::uint16_t>((*bytes)[2 * i + 1]) << 8)));
  return wav::encode(samples, kSampleRate);
}

std::vector<KeptFile> pending_files(const std::filesystem::path& folder) {
  std::vector<KeptFile> files;
  std::vector<std::pair<std::string, std::uint64_t>> whole;  // the WAV files' parts
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() < 4) continue;
    const std::string_view ending = std::string_view(name).substr(name.size() - 4);
    if (ending != ".wav" && ending != ".pcm") continue;
    const auto underscore = name.find('_');
    if (underscore == std::string::npos) continue;
    const std::string source = name.substr(0, underscore);
    if (source != "mic" && source != "system") continue;
    if (underscore + 1 > name.size() - 4) continue;
    auto count = parse_count(
        std::string_view(name).substr(underscore + 1, name.size() - 4 - underscore - 1));
    if (!count) continue;
    const bool raw = ending == ".pcm";
    if (!raw) whole.emplace_back(source, *count);
    files.push_back({entry.path(), source, static_cast<double>(*count) / 1000.0, raw});
  }
  std::erase_if(files, [&](const KeptFile& f) {
    if (!f.raw) return false;
    const std::string name = f.path.filename().string();
    auto count = parse_count(
        std::string_view(name).substr(f.source.size() + 1, name.size() - 4 - f.source.size() - 1));
    return std::find(whole.begin(), whole.end(), std::pair{f.source, *count}) != whole.end();
  });
  std::stable_sort(files.begin(), files.end(),
                   [](const KeptFile& a, const KeptFile& b) { return a.offset_s < b.offset_s; });
  return files;
}

std::optional<std::string> Outcome::text() const {
  std::vector<std::string> sentences;
  if (microphone_lost) sentences.emplace_back(kMicrophoneLost);
  if (finish_error)
    sentences.push_back(fmt::format("Couldn't ask Kelo for the notes: {}", *finish_error));
  if (kept > 0) {
    sentences.push_back(fmt::format(
        "{} part(s) of the recording couldn't be uploaded; they're kept on this computer.", kept));
  }
  if (lost > 0) sentences.push_back(fmt::format("{} part(s) of the recording were lost.", lost));
  if (sentences.empty()) return std::nullopt;
  std::string text = sentences.front();
  for (std::size_t i = 1; i < sentences.size(); ++i) text += " " + sentences[i];
  return text;
}

void upload_all(Meetings& meetings, api::Client client, std::shared_ptr<Run> run,
                voice::Receiver<Chunk> parts) {
  AppState& state = meetings.app_state();
  platform::App& app = state.app();
  const Deps& deps = meetings.deps();
  Clock& clock = app.clock();
  client.abandon_on(run->abort);
  const std::stop_token quit = run->quit.get_token();
  Outcome outcome;

  // The recorder's raw file of a part is not needed once the part was sent, refused or kept.
  auto forget_journal = [](const Chunk& chunk) {
    std::error_code ec;
    if (!chunk.journal.empty()) std::filesystem::remove(chunk.journal, ec);
  };
  // The recording: each part goes out as it comes; one that cannot is kept for later.
  while (auto chunk = parts.recv()) {
    const auto wav = wav::encode(chunk->samples, kSampleRate);
    if (!quit.stop_requested()) {
      auto sent =
          upload_part(client, run->id, wav, chunk->source, chunk->offset_s, clock, deps, quit);
      if (sent) {
        forget_journal(*chunk);
        continue;
      }
      const auto& error = sent.error();
      log::warn(kLogTarget, "meeting: the {} part at {} s didn't upload: {}", chunk->source,
                offset_text(chunk->offset_s), error.message());
      // An abandoned request looks like a refusal; at shutdown the part is kept instead.
      if (!quit.stop_requested() && is_refusal(error)) {
        ++outcome.lost;
        forget_journal(*chunk);
        continue;
      }
    }
    if (keep_on_disk(run->folder, chunk->source, chunk->offset_s, wav)) {
      forget_journal(*chunk);
    } else if (std::error_code ec;
               chunk->journal.empty() || !std::filesystem::exists(chunk->journal, ec)) {
      ++outcome.lost;
    }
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
      meetings.publish(Change::ended());
    }
  }

  for (const auto& file : pending_files(run->folder)) {
    if (quit.stop_requested()) break;
    auto wav = kept_wav(file);
    if (!wav) {
      ++outcome.kept;
      continue;
    }
    auto sent = upload_part(client, run->id, *wav, file.source, file.offset_s, clock, deps, quit);
    std::error_code ec;
    if (sent) {
      std::filesystem::remove(file.path, ec);
    } else if (!quit.stop_requested() && is_refusal(sent.error())) {
      std::filesystem::remove(file.path, ec);
      ++outcome.lost;
    } else {
      ++outcome.kept;
    }
  }
  if (quit.stop_requested()) {
    meetings.end_run(run);
    return;
  }

  auto finished = client.post_json<Json>(api::endpoint::meeting_finish(run->id), Json::object());
  if (!finished)
    outcome.finish_error = finished.error().message();
  else
    state.parts().background->briefs_soon(app);  // the notes arrive as a brief
  // What is left (parts not sent, notes not asked for) is sent at the next start.
  if (finished && outcome.kept == 0) forget_meeting(run->folder);
  hold_voice(app, deps, false);

  const auto text = outcome.text();
  log::info(kLogTarget, "meeting {} saved{}", run->id, text ? ": " + *text : std::string());
  notify(app, kNotesTitle, text ? *text : std::string(kSavedText));
  meetings.publish(Change::saved(text));
  meetings.end_run(run);
}

namespace {

// What the start's pass over earlier meetings tells the person; none when nothing was there.
std::optional<std::string> resumed_text(std::size_t sent, std::size_t waiting, std::size_t lost) {
  std::vector<std::string> sentences;
  if (sent == 1) {
    sentences.emplace_back(
        "Kelo sent a meeting recorded earlier; its notes will appear in a minute or two.");
  } else if (sent > 1) {
    sentences.push_back(fmt::format(
        "Kelo sent {} meetings recorded earlier; their notes will appear in a minute or two.",
        sent));
  }
  if (waiting > 0) {
    sentences.push_back(fmt::format(
        "{} meeting(s) recorded earlier couldn't be sent yet; they're kept on this computer and "
        "Kelo will try again at its next start.",
        waiting));
  }
  if (lost > 0) sentences.push_back(fmt::format("{} part(s) of the recording were lost.", lost));
  if (sentences.empty()) return std::nullopt;
  std::string text = sentences.front();
  for (std::size_t i = 1; i < sentences.size(); ++i) text += " " + sentences[i];
  return text;
}

}  // namespace

void resume_kept(Meetings& meetings, std::stop_token quit) {
  platform::App& app = meetings.app_state().app();
  auto data = app.data_dir();
  if (!data) return;
  const auto session = meetings.app_state().session.get();
  if (!session) return;
  const Deps& deps = meetings.deps();
  const auto running = meetings.current_run();

  api::Client client(session->server_url, session->token);
  if (deps.time_limits) client.set_time_limits(*deps.time_limits);
  auto abort = std::make_shared<api::Abort>();
  std::stop_callback on_quit(quit, [abort] { abort->abort(); });
  client.abandon_on(abort);

  std::size_t sent = 0, waiting = 0, lost = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(*data / "meetings", ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (quit.stop_requested()) break;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
    const std::string id = entry.path().filename().string();
    if (!is_safe_id(id) || (running && running->id == id)) continue;
    // A meeting of another server, or one that does not say whose it is, is not sent here.
    const auto meeting = read_meeting_file(entry.path());
    if (!meeting || meeting->id != id || meeting->server_url != session->server_url) continue;

    log::info(kLogTarget, "meeting {}: sending what an earlier run kept", id);
    bool whole = true;
    for (const auto& file : pending_files(entry.path())) {
      if (quit.stop_requested()) break;
      auto wav = kept_wav(file);
      if (!wav) {
        whole = false;
        continue;
      }
      auto part =
          upload_part(client, id, *wav, file.source, file.offset_s, app.clock(), deps, quit);
      std::error_code rm_ec;
      if (part) {
        std::filesystem::remove(file.path, rm_ec);
        continue;
      }
      const auto& error = part.error();
      if (!quit.stop_requested() && is_refusal(error)) {
        std::filesystem::remove(file.path, rm_ec);
        ++lost;
        continue;
      }
      log::warn(kLogTarget, "meeting {}: a kept part didn't upload: {}", id, error.log_text());
      whole = false;
      break;  // the server is not taking parts now; the rest waits too
    }
    if (quit.stop_requested()) break;
    if (!whole) {
      ++waiting;
      continue;
    }
    auto finished = client.post_json<Json>(api::endpoint::meeting_finish(id), Json::object());
    // A meeting whose notes were asked for already answers 409: nothing is left to do either way.
    if (finished || finished.error().status() == 409) {
      forget_meeting(entry.path());
      ++sent;
    } else {
      log::warn(kLogTarget, "meeting {}: couldn't ask for the notes: {}", id,
                finished.error().log_text());
      ++waiting;
    }
  }
  if (quit.stop_requested()) {
    log::info(kLogTarget, "meetings of earlier runs: stopped; what is left is sent next time");
    return;
  }
  if (auto text = resumed_text(sent, waiting, lost)) {
    log::info(kLogTarget, "meetings of earlier runs: {}", *text);
    notify(app, kNotesTitle, *text);
  }
}

}  // namespace kelo::meeting

#pragma once
// The upload of a meeting's parts. Each part the recorder hands over is encoded as WAV and sent
// at once, tried three times; a part that still fails is kept in the meeting's folder and tried
// again when the recording has ended. A part the server refuses (409, 413, 422), or one that
// could not be kept, is lost: the user is told how many. Then the server is asked for the notes
// and the user is told the outcome.
//
// Kept parts are private: the folders are 0700, the files 0600, each written under a temporary
// name and renamed into place, so a crash never leaves half a part under a part's name.
//
// Nothing of a meeting is only in memory for long: the recorder appends the part it is
// collecting to a raw file in the meeting's folder every few seconds ("{source}_{ms}.pcm",
// 16-bit little-endian samples, flushed to disk), removed once the part was sent or kept as a
// WAV file. The folder's "meeting.json" names the meeting and its server, and stays until the
// notes were asked for and nothing is left to send: a recording that a crash, a quit or a
// failing server interrupted is sent, and its notes asked for, at the next start signed in to
// the same server (`resume_kept`).
//
// Threads: everything here blocks (network, disk) and runs on the uploader's job; it never
// touches the main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/api.h"
#include "meetings/meeting.h"
#include "util/clock.h"
#include "voice/channel.h"

namespace kelo::meeting {

inline constexpr std::string_view kNotesTitle = "Meeting notes";
inline constexpr std::string_view kSavedText =
    "Recording saved. Kelo is writing the notes; they'll appear in a minute or two.";
inline constexpr std::string_view kMicrophoneLost =
    "The microphone was lost; recording stopped early.";

// The statuses after which a part is dropped, not tried again.
bool is_refusal(const api::ApiError& error);

// "{source}_{milliseconds}.wav": the offset rounded to whole milliseconds, negative as 0.
std::string part_file_name(std::string_view source, double offset_s);
// The offset written with one digit after the point ("60.0", "61.2").
std::string offset_text(double offset_s);

// "{source}_{milliseconds}.pcm": the raw audio of a part as it is recorded.
std::string journal_file_name(std::string_view source, double offset_s);

// Names the meeting and the server it belongs to in its folder.
inline constexpr std::string_view kMeetingFile = "meeting.json";
struct MeetingFile {
  std::string id;
  std::string server_url;
};

struct KeptFile {
  std::filesystem::path path;
  std::string source;
  double offset_s = 0.0;
  bool raw = false;  // the recorder's raw samples, not yet a WAV file
};

// Sends one part: up to three attempts, waiting `waits[i]` after the i-th failure; a refusal
// or `quit` ends it at once. The last error when it never got through.
api::ApiResult<std::monostate> upload_part(const api::Client& client, std::string_view meeting_id,
                                           const std::vector<std::uint8_t>& wav,
                                           std::string_view source, double offset_s, Clock& clock,
                                           const Deps& deps, std::stop_token quit);

// Creates the meeting folder and its parent as private folders when missing; true when both are
// folders.
bool private_meeting_folder(const std::filesystem::path& folder);
// Writes "meeting.json" into `folder` (created when missing), whole or not at all.
bool write_meeting_file(const std::filesystem::path& folder, const MeetingFile& meeting);
// Removes "meeting.json" and the folder, when nothing else is left in it.
void forget_meeting(const std::filesystem::path& folder);
// The folder's "meeting.json"; none when missing or unreadable.
std::optional<MeetingFile> read_meeting_file(const std::filesystem::path& folder);

// Appends 16-bit samples, little-endian, to `path` (created 0600) and flushes them to disk.
bool append_samples(const std::filesystem::path& path, std::span<const std::int16_t> samples);
// The WAV bytes of a kept file, raw or not; none when it cannot be read.
std::optional<std::vector<std::uint8_t>> kept_wav(const KeptFile& file);

// Writes a part into the meeting folder (created 0700 when missing); false when it could not.
bool keep_on_disk(const std::filesystem::path& folder, std::string_view source, double offset_s,
                  const std::vector<std::uint8_t>& wav);

// The kept parts of a folder by offset (equal offsets keep the folder's order), WAV files and
// the recorder's raw files (a raw file beside a WAV file of the same part is left out: the WAV
// file was written from it); other files are left alone, and a folder that cannot be read gives
// none.
std::vector<KeptFile> pending_files(const std::filesystem::path& folder);

// What the uploader counted, and the sentence it makes of it (none: all went well).
struct Outcome {
  bool microphone_lost = false;
  std::optional<std::string> finish_error;  // the sentence of a failed finish call
  std::size_t kept = 0;                     // parts left on this computer
  std::size_t lost = 0;                     // parts refused by the server or not kept
  std::optional<std::string> text() const;
};

// At start: for every meeting of the data folder that belongs to the server signed in to,
// sends its kept parts and asks for its notes, then tells the person in one notification.
// A meeting that still cannot be sent stays for the next start. `quit` ends it early, leaving
// what is not sent on disk.
void resume_kept(Meetings& meetings, std::stop_token quit);

// The uploader: sends the parts of `parts` until the recorder is done, then what was kept, then
// asks for the notes, gives the microphone back to voice and publishes the end of saving.
void upload_all(Meetings& meetings, api::Client client, std::shared_ptr<Run> run,
                voice::Receiver<Chunk> parts);

}  // namespace kelo::meeting

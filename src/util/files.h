#pragma once
// Writing a whole file so that a crash, a power cut or a full disk leaves either the old file or
// the new one, never a cut or empty one: the content goes to "<name>.tmp" in the same folder,
// is flushed to disk, renamed over the file, and the folder is flushed so the rename lasts.
//
// Blocking (disk syncs): keep it off the main thread, and say so with threads::blocking_call
// where the caller's work begins. Two writers of the same file must take turns; writers of
// different files may run at once.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kelo::files {

// Replaces `path` with `content`; the file gets exactly the permissions `mode` (0600 for a file
// that holds a secret). A link at the temporary name is not followed. A failure's sentence is
// the system's text ("No space left on device"); before the rename nothing is left behind, and
// when the rename itself fails the finished temporary file stays, so what was written is not
// lost.
Status write_atomically(const std::filesystem::path& path, std::string_view content,
                        mode_t mode = 0644);

// The temporary name `write_atomically` uses for `path`.
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace kelo::files

#pragma once
// Unpacking an update package: a plain tar archive (ustar, with the GNU and pax long-name
// forms) of an install folder. Only folders and regular files are taken; an entry with an
// absolute name, a ".." step, or of any other kind (links, devices) refuses the whole archive.
//
// Any thread; blocks on the disk.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kelo::tar {

// Unpacks `archive` into `into`, an existing empty folder. Files keep their owner's permission
// bits (read, write, execute); each file is flushed to disk. On failure `into` may hold part of
// the archive: the caller throws the folder away.
Status unpack(std::string_view archive, const std::filesystem::path& into);

}  // namespace kelo::tar

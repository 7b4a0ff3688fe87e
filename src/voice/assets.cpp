#include "voice/assets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "util/text.h"
#include "voice/voice_files_config.h"

namespace kelo::assets {

namespace fs = std::filesystem;

namespace {

bool ends_with_any(const std::string& lowered, const std::vector<std::string>& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](const std::string& e) { return lowered.ends_with(e); });
}

// An open archive held in memory; the bytes must outlive it.
struct ZipCloser {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

Result<Zip> open_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return fail(text);
  }
  zip_error_fini(&error);
  return Zip(archive);
}

// Hashes SHA-256 piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest of an entry's bytes, read a piece at a time; it must hold exactly `size` bytes.
Result<std::string> entry_digest(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(zip_strerror(archive));
  Digest digest;
  zip_uint64_t got = 0;
  char buf[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) return fail(zip_file_strerror(file.get()));
    if (n == 0) break;
    if (static_cast<zip_uint64_t>(n) > size - got)
      return fail("the entry holds more than it declares");
    got += static_cast<zip_uint64_t>(n);
    digest.add(buf, static_cast<std::size_t>(n));
  }
  if (got != size) return fail("the entry ended early");
  return digest.hex();
}

// The digest of a file's bytes, read a piece at a time.
Result<std::string> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(text::system_text(errno));
  Digest digest;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) digest.add(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail(text::system_text(errno));
  return digest.hex();
}

// The archive's own name of an entry, with the entry's size, or the reader's error text.
struct Entry {
  std::string name;
  zip_uint64_t size = 0;
  bool special = false;  // a link, device, pipe or socket, as its Unix mode says
};

Result<Entry> stat_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
    return fail(zip_strerror(archive));
  Entry entry{st.name, (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0, false};
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX) {
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    entry.special = type != 0 && type != S_IFREG && type != S_IFDIR;
  }
  return entry;
}

// The entry's path below the archive's root: none for an absolute name, a NUL byte, or one
// that climbs above the root ("a/../../b").
std::optional<fs::path> enclosed_name(const std::string& name) {
  if (name.find('\0') != std::string::npos || name.empty() || name.front() == '/')
    return std::nullopt;
  int depth = 0;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    ++depth;
    out /= part;
  }
  return out;
}

// The path without its first component (the archive's top folder); empty when nothing is left.
fs::path without_top(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const auto& part : path) {
    if (first) {
      first = false;
      continue;
    }
    out /= part;
  }
  return out;
}

bool is_directory_entry(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(text::system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

int open_for_writing(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Streams one entry into a new file at `path`, a piece at a time: the archive's declared size
// is only a claim, so it is neither allocated up front nor trusted. The entry must hold exactly
// the bytes it declares, and the archive's files together at most `room` (which shrinks by what
// was written).
Status unpack_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t declared, const fs::path& path,
                    bool flush, std::uint64_t& room) {
  if (declared > room) return fail("the archive unpacks to more than Kelo allows");
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(zip_strerror(archive));
  int fd = open_for_writing(path);
  if (fd < 0) return fail(text::system_text(errno));
  Status written = ok_status();
  zip_uint64_t got = 0;
  char buf[64 * 1024];
  while (written) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) {
      written = fail(zip_file_strerror(file.get()));
      break;
    }
    if (n == 0) break;
    const auto piece = static_cast<zip_uint64_t>(n);
    if (piece > declared - got) {
      written = fail("an entry holds more than it declares");
      break;
    }
    got += piece;
    written = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (written && got != declared) written = fail("an entry ended early");
  if (written && flush && ::fsync(fd) != 0) written = fail(text::system_text(errno));
  if (::close(fd) != 0 && written) written = fail(text::system_text(errno));
  if (written) room -= got;
  return written;
}

void flush_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// What `extract` does, with each written file optionally flushed to disk.
Result<std::size_t> unpack(std::string_view archive_bytes, const fs::path& dest,
                           const std::vector<std::string>& keep, bool flush, std::uint64_t room) {
  auto opened = open_zip(archive_bytes);
  if (!opened) return fail(fmt::format("bad archive: {}", opened.error().sentence));
  zip_t* archive = opened->get();

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(ec.message());

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::size_t written = 0;
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto entry = stat_entry(archive, index);
    if (!entry) return unexpected(std::move(entry).error());

    std::string name = entry->name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto unsafe = [&] { return fail(fmt::format("unsafe path in archive: {}", name)); };
    for (std::size_t start = 0;;) {
      const std::size_t end = std::min(name.find('/', start), name.size());
      if (std::string_view(name).substr(start, end - start) == "..") return unsafe();
      if (end == name.size()) break;
      start = end + 1;
    }
    // A link could point anywhere once unpacked, and a device or pipe is never a voice file.
    if (entry->special) return unsafe();
    auto enclosed = enclosed_name(name);
    if (!enclosed) return unsafe();

    const fs::path relative = without_top(*enclosed);
    if (relative.empty()) continue;
    if (is_directory_entry(entry->name)) continue;
    if (!keep.empty() && !ends_with_any(text::ascii_lower(relative.string()), keep)) continue;

    const fs::path target = dest / relative;
    const auto [d, t] = std::mismatch(dest.begin(), dest.end(), target.begin(), target.end());
    if (d != dest.end()) return unsafe();

    // A second entry of the same name would silently replace the first.
    if (!names.insert(relative.string()).second)
      return fail(fmt::format("repeated name in archive: {}", name));

    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (auto w = unpack_entry(archive, index, entry->size, target, flush, room); !w)
      return fail(fmt::format("{}: {}", name, w.error().sentence));
    ++written;
  }
  return written;
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(text::system_text(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(text::system_text(errno));
  return bytes;
}

const Asset* runtime_entry(const Manifest& entries) {
  for (const Asset& a : entries)
    if (a.dir == kRuntimeDir) return &a;
  return nullptr;
}

}  // namespace

const Manifest& manifest() {
  static const Manifest entries{
      Asset{"speech engine",
            std::string(config::kRuntimeUrl),
            std::string(config::kRuntimeSha256),
            std::string(kRuntimeDir),
            {".so"}},
      Asset{"speech model",
            std::string(config::kModelUrl),
            std::string(config::kModelSha256),
            std::string(kModelDir),
            {}},
  };
  return entries;
}

std::string marker_name(std::string_view dir) { return fmt::format(".{}.ok", dir); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool ready(const fs::path& root, const Manifest& entries) {
  std::error_code ec;
  for (const Asset& a : entries)
    if (!fs::exists(fs::symlink_status(root / marker_name(a.dir), ec))) return false;
  return fs::is_regular_file(fs::symlink_status(root / kVerifiedArchive, ec));
}

Status verify_runtime(const fs::path& runtime_dir, const Manifest& entries) {
  const fs::path root = runtime_dir.parent_path();
  if (root.empty()) return fail("Invalid voice runtime directory");
  auto archive = read_whole_file(root / kVerifiedArchive);
  if (!archive) return fail("Download the voice files again to verify the speech engine.");
  const Asset* runtime = runtime_entry(entries);
  if (runtime == nullptr || sha256_hex(*archive) != runtime->sha256)
    return fail("The speech engine archive failed its integrity check.");
  auto opened = open_zip(*archive);
  if (!opened) return fail("Invalid speech engine archive");
  zip_t* zip = opened->get();

  std::size_t verified = 0;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto entry = stat_entry(zip, index);
    if (!entry) return fail("Invalid speech engine entry");
    std::string name = entry->name;
    std::replace(name.begin(), name.end(), '\\', '/');
    auto enclosed = enclosed_name(name);
    if (!enclosed) return fail("Invalid speech engine path");
    const fs::path relative = without_top(*enclosed);
    if (relative.empty() || is_directory_entry(entry->name)) continue;
    if (!ends_with_any(text::ascii_lower(relative.string()), runtime->keep)) continue;
    auto packed = entry_digest(zip, index, entry->size);
    if (!packed) return fail("Cannot read speech engine archive");
    auto installed = file_digest(runtime_dir / relative);
    if (!installed) return fail("The speech engine is incomplete. Download voice files again.");
    if (*packed != *installed)
      return fail("A speech engine library changed. Download voice files again before using it.");
    ++verified;
  }
  if (verified == 0) return fail("No verified speech engine libraries were found.");
  return ok_status();
}

Result<std::size_t> extract(std::string_view archive, const fs::path& dest,
                            const std::vector<std::string>& keep, std::uint64_t max_bytes) {
  return unpack(archive, dest, keep, false, max_bytes);
}

Result<std::size_t> install(std::string_view archive, const fs::path& root, const Asset& entry) {
  std::error_code ec;
  const fs::path target = root / entry.dir;
  const fs::path partial = root / fmt::format(".{}.partial", entry.dir);
  const fs::path old = root / fmt::format(".{}.old", entry.dir);
  // Leftovers of a run that crashed are never part of a good set.
  fs::remove_all(partial, ec);
  fs::remove_all(old, ec);

  auto written = unpack(archive, partial, entry.keep, true, kMaxUnpackedBytes);
  if (!written) {
    fs::remove_all(partial, ec);
    return written;
  }
  flush_folder(partial);

  // From here on the old set is no longer whole: without its marker it is fetched again.
  fs::remove(root / marker_name(entry.dir), ec);
  flush_folder(root);
  fs::rename(target, old, ec);
  ec.clear();
  fs::rename(partial, target, ec);
  if (ec) {
    std::string text = ec.message();
    fs::remove_all(partial, ec);
    return fail(text);
  }
  flush_folder(root);
  fs::remove_all(old, ec);
  return written;
}

}  // namespace kelo::assets

#include "wake_support.h"

#include <zip.h>

#include <deque>
#include <stdexcept>

#include "support/temp_dir.h"

namespace kelo::testing {

namespace fs = std::filesystem;

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  zip_source_keep(out);
  for (const ZipEntry& e : entries) {
    zip_int64_t index = 0;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(data);
    }
    if (index < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(archive));
    if (e.store)
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (e.unix_mode)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.unix_mode) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

fs::path fake_runtime() { return KELO_FAKE_VOSK; }
fs::path fake_runtime_no_find_word() { return KELO_FAKE_VOSK_NO_FIND_WORD; }
fs::path fake_runtime_no_reset() { return KELO_FAKE_VOSK_NO_RESET; }

std::string runtime_archive(const fs::path& library) {
  return make_zip({{"vosk-linux-test/", "", std::nullopt, true},
                   {"vosk-linux-test/libvosk.so", read_file(library), std::nullopt, false, true},
                   {"vosk-linux-test/vosk_api.h", "/* header */", std::nullopt}});
}

assets::Manifest manifest_for(const std::string& runtime, const std::string& model,
                              const std::string& base_url) {
  return {
      assets::Asset{"speech engine",
                    base_url + "/runtime.zip",
                    assets::sha256_hex(runtime),
                    "runtime",
                    {".so"}},
      assets::Asset{
          "speech model", base_url + "/model.zip", assets::sha256_hex(model), "model", {}},
  };
}

assets::Manifest install_voice_files(
    const fs::path& root, const fs::path& library, const std::string& words,
    const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string runtime = runtime_archive(library);
  fs::create_directories(root / "runtime");
  fs::create_directories(root / "model");
  // A new file, never one rewritten in place: a loaded copy may still be mapped.
  fs::remove(root / "runtime" / "libvosk.so");
  fs::copy_file(library, root / "runtime" / "libvosk.so");
  write_file(root / "runtime-verified.zip", runtime);
  write_file(root / "model" / "words.txt", words);
  for (const auto& [name, content] : files) write_file(root / "model" / name, content);
  auto manifest = manifest_for(runtime, "model archive");
  write_file(root / ".runtime.ok", manifest[0].sha256);
  write_file(root / ".model.ok", manifest[1].sha256);
  return manifest;
}

}  // namespace kelo::testing

#include "shell/png_image.h"

#include <fmt/format.h>
#include <png.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kelo::png {

Result<Image> decode(std::span<const std::uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0)
    return fail("The image isn't a readable PNG file.", img.message);
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string detail = img.message;
    png_image_free(&img);
    return fail("The image isn't a readable PNG file.", detail);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode(const Image& image) {
  assert(image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width);
  img.height = static_cast<png_uint_32>(image.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(img, size, 0, image.rgba.data(), 0, nullptr) == 0)
    return fail("The image couldn't be encoded.", img.message);
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&img, out.data(), &size, 0, image.rgba.data(), 0, nullptr) == 0)
    return fail("The image couldn't be encoded.", img.message);
  out.resize(size);
  return out;
}

Image crop(const Image& image, int x, int y, int width, int height) {
  assert(x >= 0 && y >= 0 && x + width <= image.width && y + height <= image.height);
  Image out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int row = 0; row < height; ++row) {
    const auto* from =
        image.rgba.data() + (static_cast<std::size_t>(y + row) * image.width + x) * 4;
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(row) * width * 4, from,
                static_cast<std::size_t>(width) * 4);
  }
  return out;
}

Status write_file(const std::filesystem::path& path, const Image& image) {
  auto bytes = encode(image);
  if (!bytes) return unexpected(std::move(bytes).error());
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    // A full disk often shows only when the buffer is written out: never rename a cut file.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return fail(fmt::format("Couldn't write {}.", path.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fail(fmt::format("Couldn't write {}: {}", path.string(), ec.message()));
  }
  return ok_status();
}

}  // namespace kelo::png

// The update signature check: a signature made with the key verifies with its trusted comment,
// and changing one byte of the file, the signature, the comment or its global signature makes it
// fail; any text as signature or key is refused without a crash, unless it is the real one.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updates/minisign.h"

namespace {

namespace minisign = kelo::minisign;

void require(bool ok) {
  if (!ok) std::abort();
}

std::string b64(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct Key {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  std::string file;

  Key() {
    require(sodium_init() >= 0);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};  // fixed: runs repeat
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::vector<unsigned char> raw{'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    file = "untrusted comment: fuzz key\n" + b64(raw.data(), raw.size()) + "\n";
  }

  // A signature file over `data`, as the signing tool writes it.
  std::string sign(std::string_view data, bool prehashed, std::string_view comment) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, bytes, data.size(), sk.data());
    }
    std::vector<unsigned char> line{
        'E', prehashed ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d')};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<unsigned char> covered(sig.begin(), sig.end());
    covered.insert(covered.end(), comment.begin(), comment.end());
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, covered.data(), covered.size(), sk.data());
    return "untrusted comment: signature\n" + b64(line.data(), line.size()) +
           "\ntrusted comment: " + std::string(comment) + "\n" + b64(global.data(), global.size()) +
           "\n";
  }
};

const Key& key() {
  static const Key k;
  return k;
}

// Line `n` (from 0) of a text, without its line end.
std::string_view line(std::string_view text, int n) {
  for (int i = 0; i < n; ++i) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// A different character of the same kind at `pos`: another base64 letter, or another letter.
std::string changed_at(std::string text, std::size_t pos) {
  text[pos] = text[pos] == 'A' ? 'B' : 'A';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Key& k = key();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any text as the signature of a fixed file, or as the key: refused without a crash, unless
  // it carries the real signature (the last base64 characters may differ in unused bits).
  const std::string fixed = "kelo 0.3.0 package";
  if (auto r = minisign::verify(k.file, fixed, text)) {
    bool real = false;
    for (bool prehashed : {false, true}) {
      const std::string made = k.sign(fixed, prehashed, r->trusted_comment);
      real = real || (line(text, 1).substr(0, 97) == line(made, 1).substr(0, 97) &&
                      line(text, 3).substr(0, 85) == line(made, 3).substr(0, 85));
    }
    require(real);
  }
  (void)minisign::verify(text, fixed, k.sign(fixed, false, "kelo 0.3.0"));

  // The input as the file: its signature verifies, and one changed byte of the file, the
  // signature line, the trusted comment or the global signature makes it fail. The first two
  // bytes pick the form and where to change.
  if (size < 2) return 0;
  const bool prehashed = (data[0] & 1) != 0;
  const std::size_t at = data[1];
  const std::string file(text.substr(2));
  const std::string comment = "kelo 0.3.0";
  const std::string good = k.sign(file, prehashed, comment);
  auto ok = minisign::verify(k.file, file, good);
  require(ok.ok() && ok->trusted_comment == comment);

  if (!file.empty()) {
    std::string other = file;
    other[at % other.size()] ^= 0x01;
    require(!minisign::verify(k.file, other, good));
  }
  const std::size_t line1 = good.find('\n') + 1;
  const std::size_t line2 = good.find('\n', line1) + 1;
  const std::size_t line3 = good.find('\n', line2) + 1;
  const std::size_t end3 = good.find('\n', line3);
  const std::size_t comment_at = line2 + std::string_view("trusted comment: ").size();
  // Base64 positions before the last data character and the padding.
  require(!minisign::verify(k.file, file, changed_at(good, line1 + at % (line2 - 1 - line1 - 3))));
  require(!minisign::verify(k.file, file, changed_at(good, comment_at + at % comment.size())));
  require(!minisign::verify(k.file, file, changed_at(good, line3 + at % (end3 - line3 - 3))));
  return 0;
}

#include "updates/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace kelo::minisign {

namespace {

constexpr std::string_view kBadSignature = "The update's signature isn't valid.";
constexpr std::string_view kBadKey = "The update key of this copy of Kelo can't be read.";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::vector<unsigned char>> base64(std::string_view text) {
  std::vector<unsigned char> out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

std::optional<PublicKey> read_key(std::string_view text) {
  std::string decoded;
  if (text.rfind("untrusted comment:", 0) != 0) {
    // The configuration's form: base64 of the whole key file.
    auto file = base64(text);
    if (!file) return std::nullopt;
    decoded.assign(file->begin(), file->end());
    text = decoded;
  }
  auto l = lines(text);
  if (l.size() < 2) return std::nullopt;
  auto raw = base64(l[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
      (*raw)[1] != 'd')
    return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, crypto_sign_PUBLICKEYBYTES);
  return k;
}

}  // namespace

Result<Verified> verify(std::string_view public_key, std::string_view data,
                        std::string_view signature) {
  if (sodium_init() < 0) return fail("Kelo couldn't start its signature check.");
  auto key = read_key(public_key);
  if (!key) return fail(std::string(kBadKey));

  auto l = lines(signature);
  if (l.size() < 4 || l[0].rfind("untrusted comment:", 0) != 0 ||
      l[2].rfind(kTrustedPrefix, 0) != 0)
    return fail(std::string(kBadSignature), "signature file malformed");
  auto sig = base64(l[1]);
  auto global = base64(l[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return fail(std::string(kBadSignature), "signature lines malformed");
  if (std::memcmp(sig->data() + 2, key->id.data(), 8) != 0)
    return fail(std::string(kBadSignature), "signed with another key");

  const unsigned char* sig_bytes = sig->data() + 10;
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail(std::string(kBadSignature), "unknown algorithm");

  int checked = -1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key->key.data());
  } else {
    checked = crypto_sign_verify_detached(sig_bytes, bytes, data.size(), key->key.data());
  }
  if (checked != 0) return fail(std::string(kBadSignature), "file signature does not verify");

  std::string_view comment = l[2].substr(kTrustedPrefix.size());
  std::vector<unsigned char> covered(sig_bytes, sig_bytes + crypto_sign_BYTES);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(),
                                  key->key.data()) != 0)
    return fail(std::string(kBadSignature), "trusted comment does not verify");
  return Verified{std::string(comment)};
}

}  // namespace kelo::minisign

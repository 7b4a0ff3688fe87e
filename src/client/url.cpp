#include "client/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include "util/text.h"

namespace kelo::api::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
unsigned char byte(char c) { return static_cast<unsigned char>(c); }

// The percent-encode sets of the URL standard, by the byte's value; all of them include the
// C0 controls and every byte above "~" (the bytes of non-ASCII characters).
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_special_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class InSet>
std::string encode(std::string_view s, InSet in_set) {
  std::string out;
  for (char ch : s) {
    if (in_set(byte(ch))) {
      out += fmt::format("%{:02X}", byte(ch));
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == 0x7F;
}

// A number too large for any part of an address; still a number, as the standard reads it.
constexpr std::uint64_t kHuge = ~std::uint64_t{0};

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or hex with 0x. A number of
// any length is a number: a huge one comes out as kHuge, so that the host is refused as an
// address rather than taken for a name.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    if (value != kHuge) {
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
      if (value > 0xFFFFFFFFull * 256) value = kHuge;  // out of range; the digits still count
    }
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

// The standard's "domain to ASCII" options: UTS #46 non-transitional, with bidi and joiner
// checks, without the STD3 rules. ICU reports hyphen and DNS length faults as errors too; the
// URL standard does not check those (CheckHyphens and VerifyDnsLength false).
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* uts46() {
  // Immutable once made, and ICU allows one instance to serve every thread.
  static const UIDNA* idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &error);
    return U_SUCCESS(error) ? made : nullptr;
  }();
  return idna;
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  auto ascii = domain_to_ascii(text::lossy_utf8(text::percent_decode(raw)));
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_byte(byte(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view text) {
  if (text.empty()) return "/";
  text.remove_prefix(1);  // the first "/" (or "\")
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("/\\", start);
    bool last = end == std::string_view::npos;
    std::string_view piece = text.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(piece)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(piece)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(piece, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  const std::string text = text::lossy_utf8(domain);  // ICU is not to see ill-formed bytes
  if (idna == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // The converted text; none when ICU fails or, with `strict`, reports an error that counts.
  auto convert = [idna](const std::string& in, bool to_ascii,
                        bool strict) -> std::optional<std::string> {
    std::string out(in.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const auto size = static_cast<int32_t>(in.size());
      const auto room = static_cast<int32_t>(out.size());
      const int32_t length =
          to_ascii
              ? uidna_nameToASCII_UTF8(idna, in.data(), size, out.data(), room, &info, &error)
              : uidna_nameToUnicodeUTF8(idna, in.data(), size, out.data(), room, &info, &error);
      if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        continue;
      }
      if (U_FAILURE(error) || (strict && (info.errors & ~kIgnoredIdnaErrors) != 0))
        return std::nullopt;
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
    return std::nullopt;
  };
  auto ascii = convert(text, true, true);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (!std::all_of(ascii->begin(), ascii->end(), [](char c) { return byte(c) < 0x80; }))
    return std::nullopt;
  // Without the hyphen checks, a label must still not decode to one that begins "xn--" (an
  // encoding of an encoding); ICU 72 predates that rule.
  if (ascii->find("xn--") != std::string::npos) {
    auto unicode = convert(*ascii, false, false);  // already judged; only its labels count
    if (!unicode) return std::nullopt;
    for (auto label : split_dots(*unicode))
      if (label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--") return std::nullopt;
  }
  return ascii;
}

std::string WebUrl::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

ParseResult parse(std::string_view text) {
  ParseResult result;
  while (!text.empty() && byte(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && byte(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // Scheme.
  if (input.empty() || !is_alpha(input[0])) {
    result.error = ParseError::NotAbsolute;
    return result;
  }
  std::size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') {
    result.error = ParseError::NotAbsolute;
    return result;
  }
  for (std::size_t k = 0; k < i; ++k) result.scheme += lower(input[k]);
  if (result.scheme != "http" && result.scheme != "https") {
    result.error = ParseError::OtherScheme;
    return result;
  }

  WebUrl url;
  url.scheme = result.scheme;
  std::string_view rest(input);
  rest.remove_prefix(i + 1);
  // Browsers skip any run of slashes and backslashes before the authority of a web address.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    if (rest.front() == '\\') url.had_backslash = true;
    rest.remove_prefix(1);
  }

  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.has_at = true;
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos)
      url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
    authority.remove_prefix(at + 1);
  }

  // Host and port: the port begins at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  url.raw_host = std::string(authority.substr(0, colon));
  auto host = parse_host(url.raw_host);
  if (!host) return result;
  url.host = *host;
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return result;
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (char d : digits) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        if (port > 65535) return result;
      }
      std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path, query and fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), in_special_query_set);
    rest = rest.substr(0, question);
  }
  if (rest.find('\\') != std::string_view::npos) url.had_backslash = true;
  url.path = parse_path(rest);

  result.url = std::move(url);
  return result;
}

}  // namespace kelo::api::url

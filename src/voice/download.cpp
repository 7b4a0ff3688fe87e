#include "voice/download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/version.h"

namespace kelo::download {

namespace {

// Short enough that a stop request and a stall are noticed promptly, long enough to cost nothing.
constexpr int kSliceMs = 50;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  bool added = false;
  char error[CURL_ERROR_SIZE] = {};

  std::string body;
  std::string status_line;  // the last response's first line, for its reason phrase
  bool headers_done = false;
  bool got_data = false;  // some bytes arrived since the last check

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::string error_text(CURLcode code) const {
    std::string text = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    try {
      if (line.starts_with("HTTP/")) {
        t->status_line = std::string(line);
        t->headers_done = false;  // a redirect's answer is followed by another one
      } else if (line == "\r\n" || line == "\n") {
        long code = t->status();
        if (code >= 200 && !(code >= 300 && code < 400)) t->headers_done = true;
      }
    } catch (...) {
      return 0;
    }
    t->got_data = true;
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
      t->body.append(data, size * count);
    } catch (...) {
      return 0;
    }
    t->got_data = true;
    t->headers_done = true;
    return size * count;
  }
};

// "404 Not Found" from "HTTP/1.1 404 Not Found\r\n"; the code alone when the line has no phrase.
std::string status_text(const std::string& line, long code) {
  std::string_view rest(line);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::to_string(code);
  rest.remove_prefix(space + 1);
  auto phrase = rest.find(' ');
  if (phrase == std::string_view::npos || phrase + 1 >= rest.size()) {
    // HTTP/2 has no reason phrase: give the common ones their usual words.
    switch (code) {
      case 400:
        return "400 Bad Request";
      case 401:
        return "401 Unauthorized";
      case 403:
        return "403 Forbidden";
      case 404:
        return "404 Not Found";
      case 410:
        return "410 Gone";
      case 429:
        return "429 Too Many Requests";
      case 500:
        return "500 Internal Server Error";
      case 502:
        return "502 Bad Gateway";
      case 503:
        return "503 Service Unavailable";
      case 504:
        return "504 Gateway Timeout";
      default:
        return std::to_string(code);
    }
  }
  return std::string(rest);
}

}  // namespace

Result<std::string, Error> get(const std::string& url, const Options& options,
                               const Progress& progress) {
  init_curl_once();
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::system();
  auto t = std::make_unique<Transfer>();
  if (t->multi == nullptr || t->easy == nullptr)
    return unexpected(Error{Error::Kind::Send, "the HTTP client could not be set up"});

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  // A redirect may not turn the download into anything but the web's two schemes.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return unexpected(Error{Error::Kind::Send, "the HTTP client could not start"});
  t->added = true;

  std::optional<std::uint64_t> total;
  std::uint64_t reported = 0;
  Clock::Instant last_piece = clock.now();
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(t->multi, &running);
    if (code != CURLM_OK) {
      return unexpected(Error{t->headers_done ? Error::Kind::Read : Error::Kind::Send,
                              curl_multi_strerror(code)});
    }
    if (t->got_data) {
      t->got_data = false;
      last_piece = clock.now();
    }

    if (t->headers_done && !total) {
      long status = t->status();
      if (status < 200 || status > 299)
        return unexpected(Error{Error::Kind::Status, status_text(t->status_line, status)});
      curl_off_t length = -1;
      curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
    if (total && progress && t->body.size() != reported) {
      reported = t->body.size();
      progress(reported, *total);
    }

    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode result = msg->data.result;
      if (result != CURLE_OK) {
        const bool answered = t->headers_done || t->status() >= 200;
        return unexpected(
            Error{answered ? Error::Kind::Read : Error::Kind::Send, t->error_text(result)});
      }
      long status = t->status();
      if (status < 200 || status > 299)
        return unexpected(Error{Error::Kind::Status, status_text(t->status_line, status)});
      if (!total && progress) progress(t->body.size(), 0);
      return std::move(t->body);
    }

    if (options.stop.stop_requested()) return unexpected(Error{Error::Kind::Cancelled, {}});
    if (clock.now() - last_piece > options.stall_limit) {
      if (!t->headers_done && t->status() < 200)
        return unexpected(Error{Error::Kind::Send, "no answer from the server in time"});
      return unexpected(Error{Error::Kind::Stalled, {}});
    }
    code = curl_multi_poll(t->multi, nullptr, 0, kSliceMs, nullptr);
    if (code != CURLM_OK) {
      return unexpected(Error{t->headers_done ? Error::Kind::Read : Error::Kind::Send,
                              curl_multi_strerror(code)});
    }
  }
}

}  // namespace kelo::download

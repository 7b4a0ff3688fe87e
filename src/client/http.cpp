#include "client/http.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stop_token>

#include "client/text.h"
#include "util/version.h"

namespace kelo::api {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces every occurrence of the token in a text that may reach a log or the user.
std::string without_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "[token]");
  return text;
}

}  // namespace

namespace detail {

struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  bool added = false;
  std::string body;
  std::string token;
  char error[CURL_ERROR_SIZE] = {};

  std::vector<std::shared_ptr<Abort>> aborts;
  std::function<bool()> still_wanted;
  std::stop_token stop;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  bool following = false;  // redirects are followed

  Clock* clock = &Clock::system();
  std::optional<Clock::Duration> stall_limit;
  Clock::Instant last_progress{};
  bool got_data = false;  // bytes arrived since the last look

  std::string status_line;
  bool location = false;  // the current answer names a Location
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;  // a failure of the multi interface itself

  // Body pieces that arrived with the headers, before anyone read, each as it came.
  std::vector<std::string> pending;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool stopped_by_reader = false;
  std::exception_ptr sink_error;

  Transfer() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Transfer() {
    // Unwatch first, so that neither an abort nor a stop request wakes a multi handle that is
    // gone (the stop callback's removal waits for a running call).
    on_stop.reset();
    for (const auto& abort : aborts) abort->unwatch(multi);
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void watch_abort() {
    for (const auto& abort : aborts) abort->watch(multi);
    if (stop.stop_possible()) {
      CURLM* m = multi;
      on_stop.emplace(stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
    }
  }

  bool abandoned() {
    for (const auto& abort : aborts)
      if (abort->aborted()) return true;
    if (stop.stop_requested()) return true;
    return still_wanted && !still_wanted();
  }

  bool stalled() {
    if (got_data) {
      got_data = false;
      last_progress = clock->now();
      return false;
    }
    return stall_limit && clock->now() - last_progress > *stall_limit;
  }

  TransferError failure(TransferError::Kind kind) const {
    return TransferError{kind, error_text(), static_cast<int>(result)};
  }

  std::string error_text() const {
    if (!multi_error.empty()) return multi_error;
    std::string text =
        error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return without_token(std::move(text), token);
  }

  enum class Drive { Ready, Finished, Abandoned, Stalled, Failed };

  // Runs the transfer until `ready()` holds, it finishes, or it is abandoned.
  template <class Ready>
  Drive drive(Ready ready) {
    for (;;) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) {
        multi_error = curl_multi_strerror(code);
        return Drive::Failed;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready()) return Drive::Ready;
      if (done) return Drive::Finished;
      if (abandoned()) return Drive::Abandoned;
      if (stalled()) return Drive::Stalled;
      code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kSlice.count()), nullptr);
      if (code != CURLM_OK) {
        multi_error = curl_multi_strerror(code);
        return Drive::Failed;
      }
      if (abandoned()) return Drive::Abandoned;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->got_data = true;
    try {
      if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        t->status_line = std::string(line);
        t->location = false;
        t->headers_done = false;
      } else if (line.size() > 9 && g_ascii_strncasecmp(line.data(), "location:", 9) == 0) {
        t->location = true;
      } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // Not after an interim "100 Continue", nor after a redirect that is being followed.
        const bool followed =
            t->following && t->location &&
            (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
        if (code >= 200 && !followed) t->headers_done = true;
      }
    } catch (...) {
      return 0;
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->headers_done = true;
    t->got_data = true;
    try {
      if (t->sink == nullptr) {
        t->pending.emplace_back(data, n);
        return n;
      }
      if (!(*t->sink)(std::string_view(data, n))) {
        t->stopped_by_reader = true;
        return 0;  // ends the transfer with a write error, which read() takes as a clean stop
      }
      return n;
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
  }
};

}  // namespace detail

// ---- Abort ----------------------------------------------------------------------------------

void Abort::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool Abort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void Abort::watch(void* multi) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(multi);
}

void Abort::unwatch(void* multi) {
  std::lock_guard lock(mutex_);
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), multi), waiting_.end());
}

// ---- Request --------------------------------------------------------------------------------

Request::Request(Settings settings) : settings_(std::move(settings)) {}

Request& Request::json(const Json& body) {
  body_ = json::dump(body);
  form_.reset();
  return *this;
}

Request& Request::form(Form form) {
  form_ = std::move(form);
  body_.reset();
  return *this;
}

Sent Request::send() {
  init_curl_once();
  auto t = std::make_unique<detail::Transfer>();
  t->token = settings_.token;
  for (const auto& abort : settings_.aborts)
    if (abort) t->aborts.push_back(abort);
  t->still_wanted = settings_.still_wanted;
  t->stop = settings_.stop;
  if (settings_.clock != nullptr) t->clock = settings_.clock;
  t->stall_limit = settings_.stall_limit;
  t->last_progress = t->clock->now();
  // A bearer token never follows a redirect, wherever it leads.
  t->following = settings_.max_redirects > 0 && settings_.token.empty();
  if (t->multi == nullptr || t->easy == nullptr)
    return unexpected(
        TransferError{TransferError::Kind::Failed, "http client", CURLE_OUT_OF_MEMORY});
  t->watch_abort();
  if (t->abandoned())
    return unexpected(TransferError{TransferError::Kind::Abandoned, "abandoned before sending"});

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  if (settings_.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
  // Nothing but the web's two schemes is spoken. The token and the password never follow a
  // redirect; a file store's redirects are followed only to https, so that what a store hands
  // out through another host is still fetched privately and unaltered.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (t->following) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (!settings_.token.empty()) {
    std::string auth = "Authorization: Bearer " + settings_.token;
    t->headers = curl_slist_append(t->headers, auth.c_str());
  }
  if (settings_.method == Method::Post) {
    if (form_) {
      t->mime = curl_mime_init(e);
      for (const auto& part : *form_) {
        curl_mimepart* p = curl_mime_addpart(t->mime);
        curl_mime_name(p, part.name.c_str());
        curl_mime_data(p, part.data.data(), part.data.size());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    } else {
      t->body = body_.value_or("");
      if (body_) t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (t->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return unexpected(TransferError{TransferError::Kind::Failed, "http client", CURLE_FAILED_INIT});
  t->added = true;

  switch (t->drive([&] { return t->headers_done; })) {
    case detail::Transfer::Drive::Ready:
      return Response(std::move(t));
    case detail::Transfer::Drive::Finished:
      if (t->result == CURLE_OK) return Response(std::move(t));
      break;
    case detail::Transfer::Drive::Abandoned:
      return unexpected(TransferError{TransferError::Kind::Abandoned, "abandoned"});
    case detail::Transfer::Drive::Stalled:
      return unexpected(TransferError{TransferError::Kind::Stalled, "no answer in time"});
    case detail::Transfer::Drive::Failed:
      break;
  }
  return unexpected(t->failure(TransferError::Kind::Failed));
}

// ---- Response -------------------------------------------------------------------------------

Response::Response(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::string Response::without_token(std::string text) const {
  return kelo::api::without_token(std::move(text), transfer_->token);
}

std::uint16_t Response::status() const {
  long code = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(code);
}

const std::string& Response::status_line() const { return transfer_->status_line; }

std::optional<std::uint64_t> Response::content_length() const {
  curl_off_t length = -1;
  curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

Result<std::monostate, TransferError> Response::receive(
    std::uint64_t limit, const std::function<bool(std::string_view)>& on_piece) {
  detail::Transfer& t = *transfer_;
  if (t.stopped_by_reader) return std::monostate{};
  std::uint64_t received = 0;
  bool too_large = false;
  const std::function<bool(std::string_view)> bounded = [&](std::string_view piece) {
    if (piece.size() > limit - received) {
      too_large = true;
      return false;
    }
    received += piece.size();
    return on_piece(piece);
  };
  std::vector<std::string> early = std::move(t.pending);
  t.pending.clear();
  for (const std::string& piece : early) {
    if (!bounded(piece)) {
      t.stopped_by_reader = true;
      if (too_large) return unexpected(TransferError{TransferError::Kind::TooLarge, "too large"});
      return std::monostate{};
    }
  }
  auto outcome = detail::Transfer::Drive::Finished;
  if (!t.done) {
    t.sink = &bounded;
    outcome = t.drive([] { return false; });
    t.sink = nullptr;
  }
  if (t.sink_error) std::rethrow_exception(std::exchange(t.sink_error, nullptr));
  if (too_large) return unexpected(TransferError{TransferError::Kind::TooLarge, "too large"});
  if (t.stopped_by_reader) return std::monostate{};
  switch (outcome) {
    case detail::Transfer::Drive::Finished:
      if (t.result == CURLE_OK) return std::monostate{};
      break;
    case detail::Transfer::Drive::Abandoned:
      return unexpected(TransferError{TransferError::Kind::Abandoned, "abandoned"});
    case detail::Transfer::Drive::Stalled:
      return unexpected(TransferError{TransferError::Kind::Stalled, "no data in time"});
    case detail::Transfer::Drive::Ready:
    case detail::Transfer::Drive::Failed:
      break;
  }
  return unexpected(t.failure(TransferError::Kind::Failed));
}

ApiResult<std::monostate> Response::read(std::uint64_t limit,
                                         const std::function<bool(std::string_view)>& on_piece) {
  auto r = receive(limit, on_piece);
  if (r) return std::monostate{};
  const TransferError& e = r.error();
  switch (e.kind) {
    case TransferError::Kind::TooLarge:
      return unexpected(ApiError::server(std::string(kTooLarge), 413));
    case TransferError::Kind::Abandoned:
      return unexpected(ApiError::server(std::string(kReplyStopped), 409));
    case TransferError::Kind::Stalled:
    case TransferError::Kind::Failed:
      break;
  }
  return unexpected(ApiError::unreachable(e.text));
}

ApiResult<std::string> Response::read_limited(std::size_t limit) {
  std::string body;
  auto r = read(limit, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!r) return unexpected(std::move(r).error());
  return body;
}

// ---- wording --------------------------------------------------------------------------------

std::string plain_reason(const TransferError& error) {
  switch (error.kind) {
    case TransferError::Kind::Abandoned:
      return "it was stopped";
    case TransferError::Kind::Stalled:
      return "nothing arrived for too long";
    case TransferError::Kind::TooLarge:
      return "the server sent more than expected";
    case TransferError::Kind::Failed:
      break;
  }
  switch (static_cast<CURLcode>(error.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the server's name couldn't be found";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's name couldn't be found";
    case CURLE_COULDNT_CONNECT:
      return "the server couldn't be reached";
    case CURLE_OPERATION_TIMEDOUT:
      return "the server didn't answer in time";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "a secure connection to the server couldn't be made";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the server redirected Kelo to an insecure (http) address";
    case CURLE_TOO_MANY_REDIRECTS:
      return "the server sent Kelo on too many times";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return "the connection broke off";
    case CURLE_URL_MALFORMAT:
      return "the address isn't valid";
    default:
      return "the connection failed";
  }
}

// ---- check_response -------------------------------------------------------------------------

ApiResult<Response> check_response(Sent sent) {
  if (!sent) {
    const TransferError& e = sent.error();
    if (e.kind == TransferError::Kind::Abandoned)
      return unexpected(ApiError::server(std::string(kReplyStopped), 409));
    return unexpected(ApiError::unreachable(e.text));
  }
  Response response = std::move(sent).value();
  std::uint16_t status = response.status();
  if (status == 401) return unexpected(ApiError{ApiError::SessionEnded{}});
  if (status >= 400) {
    // An error's text is a sentence or two: a larger body is not read, and gets the plain
    // sentence for its status.
    auto body = response.read_limited(kMaxErrorBodyBytes);
    if (!body && body.error().status() == 409) return unexpected(std::move(body).error());
    std::string text = body ? lossy_utf8(*body) : std::string();
    return unexpected(ApiError::server(response.without_token(error_detail(status, text)), status));
  }
  return response;
}

}  // namespace kelo::api

#include "client/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>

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

  std::shared_ptr<Abort> abort;
  std::function<bool()> still_wanted;

  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;  // a failure of the multi interface itself

  std::string pending;  // body bytes that arrived with the headers, before anyone read
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool stopped_by_reader = false;
  std::exception_ptr sink_error;

  Transfer() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Transfer() {
    // Unwatch first, so that Abort::abort never wakes a multi handle that is gone.
    if (abort) abort->unwatch(multi);
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void watch_abort() {
    if (abort) abort->watch(multi);
  }

  bool abandoned() {
    if (abort && abort->aborted()) return true;
    return still_wanted && !still_wanted();
  }

  std::string error_text() const {
    if (!multi_error.empty()) return multi_error;
    std::string text =
        error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return without_token(std::move(text), token);
  }

  enum class Drive { Ready, Finished, Abandoned, Failed };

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
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->headers_done = true;  // not after an interim "100 Continue"
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->headers_done = true;
    try {
      if (t->sink == nullptr) {
        t->pending.append(data, n);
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
  t->abort = settings_.abort;
  t->still_wanted = settings_.still_wanted;
  if (t->multi == nullptr || t->easy == nullptr) return unexpected(SendError{"http client"});
  t->watch_abort();
  if (t->abandoned()) return unexpected(SendError{"abandoned before sending", true});

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  // The token and the password must never follow a redirect to another host; and nothing
  // but the web's two schemes may be spoken to the server.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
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

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return unexpected(SendError{"http client"});
  t->added = true;

  switch (t->drive([&] { return t->headers_done; })) {
    case detail::Transfer::Drive::Ready:
      return Response(std::move(t));
    case detail::Transfer::Drive::Finished:
      if (t->result == CURLE_OK) return Response(std::move(t));
      return unexpected(SendError{t->error_text()});
    case detail::Transfer::Drive::Abandoned:
      return unexpected(SendError{"abandoned", true});
    case detail::Transfer::Drive::Failed:
      break;
  }
  return unexpected(SendError{t->error_text()});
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

ApiResult<std::monostate> Response::read(const std::function<bool(std::string_view)>& on_piece) {
  detail::Transfer& t = *transfer_;
  if (t.stopped_by_reader) return std::monostate{};
  if (!t.pending.empty()) {
    std::string first = std::move(t.pending);
    t.pending.clear();
    if (!on_piece(first)) {
      t.stopped_by_reader = true;
      return std::monostate{};
    }
  }
  auto outcome = detail::Transfer::Drive::Finished;
  if (!t.done) {
    t.sink = &on_piece;
    outcome = t.drive([] { return false; });
    t.sink = nullptr;
  }
  if (t.sink_error) std::rethrow_exception(std::exchange(t.sink_error, nullptr));
  if (t.stopped_by_reader) return std::monostate{};
  switch (outcome) {
    case detail::Transfer::Drive::Finished:
      if (t.result == CURLE_OK) return std::monostate{};
      break;
    case detail::Transfer::Drive::Abandoned:
      return unexpected(ApiError::server(std::string(kReplyStopped), 409));
    case detail::Transfer::Drive::Ready:
    case detail::Transfer::Drive::Failed:
      break;
  }
  return unexpected(ApiError::unreachable(t.error_text()));
}

ApiResult<std::string> Response::read_all() {
  std::string body;
  auto r = read([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!r) return unexpected(std::move(r).error());
  return body;
}

ApiResult<std::string> Response::read_limited(std::size_t limit) {
  std::string body;
  bool too_large = false;
  auto r = read([&](std::string_view piece) {
    if (piece.size() > limit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  if (!r) return unexpected(std::move(r).error());
  if (too_large) return unexpected(ApiError::server(std::string(kTooLarge), 413));
  return body;
}

// ---- check_response -------------------------------------------------------------------------

ApiResult<Response> check_response(Sent sent) {
  if (!sent) {
    const SendError& e = sent.error();
    if (e.abandoned) return unexpected(ApiError::server(std::string(kReplyStopped), 409));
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

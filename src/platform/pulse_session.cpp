#include "platform/pulse_session.h"

#include <utility>

namespace kelo::platform::pulse {

namespace {

void on_context_state(pa_context*, void* userdata) noexcept {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void on_operation_state(pa_operation*, void* userdata) noexcept {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct Deadline {
  pa_threaded_mainloop* loop = nullptr;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) noexcept {
  auto* d = static_cast<Deadline*>(userdata);
  d->passed = true;
  pa_threaded_mainloop_signal(d->loop, 0);
}

template <class Info>
DeviceEntry entry_of(const Info& info) {
  DeviceEntry e;
  e.id = info.name != nullptr ? info.name : "";
  if (info.description != nullptr) e.name = info.description;
  e.sample_format = info.sample_spec;
  e.map = info.channel_map;
  return e;
}

struct ListQuery {
  Session* session = nullptr;
  std::vector<DeviceEntry> entries;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) noexcept {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol == 0 && info != nullptr) {
    try {
      DeviceEntry e = entry_of(*info);
      e.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      q->entries.push_back(std::move(e));
    } catch (...) {
      q->failed = true;
    }
  }
  q->session->signal();
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) noexcept {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol == 0 && info != nullptr) {
    try {
      q->entries.push_back(entry_of(*info));
    } catch (...) {
      q->failed = true;
    }
  }
  q->session->signal();
}

struct DefaultsQuery {
  Session* session = nullptr;
  ServerDefaults defaults;
  bool failed = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) noexcept {
  auto* q = static_cast<DefaultsQuery*>(userdata);
  try {
    if (info == nullptr) {
      q->failed = true;
    } else {
      if (info->default_source_name != nullptr && *info->default_source_name != '\0')
        q->defaults.source = info->default_source_name;
      if (info->default_sink_name != nullptr && *info->default_sink_name != '\0')
        q->defaults.sink = info->default_sink_name;
    }
  } catch (...) {
    q->failed = true;
  }
  q->session->signal();
}

}  // namespace

Result<std::shared_ptr<Session>> Session::connect() {
  std::shared_ptr<Session> s(new Session());
  s->loop_ = pa_threaded_mainloop_new();
  if (s->loop_ == nullptr) return fail("Out of memory");
  s->context_ = pa_context_new(pa_threaded_mainloop_get_api(s->loop_), "Kelo");
  if (s->context_ == nullptr) return fail("Out of memory");
  pa_context_set_state_callback(s->context_, on_context_state, s->loop_);
  // No autospawn: a desktop without a sound server should say so, not grow one.
  if (pa_context_connect(s->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(pa_strerror(pa_context_errno(s->context_)));
  if (pa_threaded_mainloop_start(s->loop_) < 0) return fail("Couldn't start the audio thread");

  Lock lock(*s);
  bool ready = s->wait_until(lock, [&] {
    auto state = pa_context_get_state(s->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!ready) return fail(pa_strerror(PA_ERR_TIMEOUT));
  if (pa_context_get_state(s->context_) != PA_CONTEXT_READY) return fail(s->error_text());
  return s;
}

Session::~Session() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Session::wait_until(Lock&, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) {
  if (done()) return true;
  Deadline deadline{loop_, false};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval tv {};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api->time_new(api, &tv, on_deadline, &deadline);
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (deadline.passed || !is_connected()) break;
    pa_threaded_mainloop_wait(loop_);
  }
  if (timer != nullptr) api->time_free(timer);
  return ok;
}

std::string Session::error_text() const { return pa_strerror(pa_context_errno(context_)); }

bool Session::is_connected() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

bool Session::finish(Lock& lock, pa_operation* op) {
  if (op == nullptr) return false;
  // Wakes the wait when the operation ends, whatever its own callback does.
  pa_operation_set_state_callback(op, on_operation_state, loop_);
  bool done = wait_until(lock, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(op);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return ok;
}

Result<ServerDefaults> Session::defaults() {
  Lock lock(*this);
  DefaultsQuery q{this, {}, false};
  if (!finish(lock, pa_context_get_server_info(context_, on_server_info, &q)) || q.failed)
    return fail(error_text());
  return std::move(q.defaults);
}

Result<std::vector<DeviceEntry>> Session::sources() {
  Lock lock(*this);
  ListQuery q{this, {}, false};
  if (!finish(lock, pa_context_get_source_info_list(context_, on_source, &q)) || q.failed)
    return fail(error_text());
  return std::move(q.entries);
}

Result<std::vector<DeviceEntry>> Session::sinks() {
  Lock lock(*this);
  ListQuery q{this, {}, false};
  if (!finish(lock, pa_context_get_sink_info_list(context_, on_sink, &q)) || q.failed)
    return fail(error_text());
  return std::move(q.entries);
}

Result<DeviceEntry> Session::source(const std::string& id) {
  Lock lock(*this);
  ListQuery q{this, {}, false};
  if (!finish(lock, pa_context_get_source_info_by_name(context_, id.c_str(), on_source, &q)) ||
      q.failed || q.entries.empty())
    return fail(q.entries.empty() && !q.failed ? pa_strerror(PA_ERR_NOENTITY) : error_text());
  return std::move(q.entries.front());
}

Result<DeviceEntry> Session::sink(const std::string& id) {
  Lock lock(*this);
  ListQuery q{this, {}, false};
  if (!finish(lock, pa_context_get_sink_info_by_name(context_, id.c_str(), on_sink, &q)) ||
      q.failed || q.entries.empty())
    return fail(q.entries.empty() && !q.failed ? pa_strerror(PA_ERR_NOENTITY) : error_text());
  return std::move(q.entries.front());
}

}  // namespace kelo::platform::pulse

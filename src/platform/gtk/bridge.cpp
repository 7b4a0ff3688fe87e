// The page bridge: commands from the page (each answered once through its Responder) and
// events to the page, delivered in order through one queue.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

// ---- Responder ------------------------------------------------------------------------------

namespace {

// The answer travels back through the script message's reply.
struct ReplyChannel final : Responder::Channel {
  // The reply and its script context may be held on any thread but are used and dropped only
  // on the main thread: every copy of `target` ends in a task queued there.
  struct Target {
    Ref<WebKitScriptMessageReply> reply;
    Ref<JSCContext> context;
  };
  std::atomic<bool> done{false};
  std::shared_ptr<Target> target;
  std::string command;

  ReplyChannel(WebKitScriptMessageReply* r, JSCContext* c, std::string name)
      : target(std::make_shared<Target>(
            Target{Ref<WebKitScriptMessageReply>(webkit_script_message_reply_ref(r)),
                   Ref<JSCContext>(JSC_CONTEXT(g_object_ref(c)))})),
        command(std::move(name)) {}

  ~ReplyChannel() override {
    if (!done.exchange(true)) {
      log::warn(kTarget, "command {} ended without an answer", command);
      send(std::move(target),
           json::dump(Json{{"err", "Kelo couldn't finish that. Please try again."}}));
    } else {
      on_main([held = std::move(target)] {});
    }
  }

  static void on_main(std::function<void()> fn) {
    if (on_main_thread()) {
      fn();
    } else {
      post(std::move(fn));
    }
  }

  // Hands `text` to the page (main thread; queued from other threads).
  static void send(std::shared_ptr<Target> to, std::string text) {
    on_main([to = std::move(to), text = std::move(text)] {
      Ref<JSCValue> value(jsc_value_new_string(to->context, text.c_str()));
      webkit_script_message_reply_return_value(to->reply, value);
    });
  }

  void answer(std::string text) {
    if (done.exchange(true)) {
      log::warn(kTarget, "command {} answered twice; the second answer is dropped", command);
      return;
    }
    send(target, std::move(text));
  }

  void resolve(const Json& value) override { answer(json::dump(Json{{"ok", value}})); }
  void resolve_bytes(std::span<const std::uint8_t> bytes) override {
    g_autofree char* encoded = g_base64_encode(bytes.data(), bytes.size());
    answer(json::dump(Json{{"bytes", encoded}}));
  }
  void reject(std::string_view text) override {
    answer(json::dump(Json{{"err", std::string(text)}}));
  }
  bool answered() const override { return done.load(); }
};

// Compares without stopping at the first difference, so timing tells nothing of the secret.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace

gboolean GtkApp::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) noexcept {
  auto* v = static_cast<View*>(data);
  try {
    v->impl->handle_message(*v, value, reply);
  } catch (const std::exception& e) {
    log::error(kTarget, "bridge: {}", e.what());
  } catch (...) {
    log::error(kTarget, "bridge failed");
  }
  return TRUE;
}

void GtkApp::Impl::handle_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string name = "(unreadable)";
  Json arguments = Json::object();
  bool readable = false;
  bool proven = false;
  if (jsc_value_is_string(value)) {
    g_autofree char* text = jsc_value_to_string(value);
    auto parsed = json::parse(text ? text : "");
    if (parsed && parsed->is_object() && parsed->contains("cmd") && (*parsed)["cmd"].is_string()) {
      name = (*parsed)["cmd"].get<std::string>();
      if (parsed->contains("args") && !(*parsed)["args"].is_null()) arguments = (*parsed)["args"];
      readable = true;
      const auto secret = parsed->find("secret");
      proven = secret != parsed->end() && secret->is_string() &&
               same_secret(secret->get_ref<const std::string&>(), v.call_secret);
    }
  }
  Responder responder(std::make_shared<ReplyChannel>(reply, jsc_value_get_context(value), name));
  if (!readable) {
    responder.reject("Kelo couldn't read that command.");
    return;
  }

  // The view's address says which page is shown, not which frame is calling: only the bridge
  // script of the top frame holds the window's secret.
  bool from_app = proven && is_app_origin(webkit_web_view_get_uri(v.web_view));
  if (!proven && is_app_origin(webkit_web_view_get_uri(v.web_view)))
    log::warn(kTarget, "window {}: a call without the bridge's secret", v.label);
  if (auto allowed = config.permissions.check(name, v.label, from_app); !allowed) {
    log::warn(kTarget, "window {}: {}", v.label, allowed.error().sentence);
    responder.reject(allowed.error().sentence);
    return;
  }

  if (name.rfind("plugin:", 0) == 0) {
    Result<Json> answer = builtin(v, name, arguments);
    if (answer) {
      responder.resolve(*answer);
    } else {
      responder.reject(answer.error().sentence);
    }
    return;
  }

  bool handled = false;
  if (command_handler) {
    try {
      handled = command_handler(Invocation{name, arguments, v.label, responder});
    } catch (const std::exception& e) {
      log::error(kTarget, "command {} failed: {}", name, e.what());
      if (!responder.answered()) responder.reject("Something went wrong.");
      return;
    }
  }
  if (!handled && !responder.answered())
    responder.reject(fmt::format("Command {} not found", name));
}

// The shell's own commands: subscriptions to events.
Result<Json> GtkApp::Impl::builtin(View& v, const std::string& name, const Json& args) {
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    std::string command = name.substr(name.find('|') + 1);
    if (!args.is_object()) return invalid_args("event", command, "expected an object");
    if (!args.contains("event"))
      return invalid_args("event", command,
                          fmt::format("command {} missing required key event", command));
    const Json& event = args["event"];
    if (!event.is_string() || !is_event_name(event.get_ref<const std::string&>()))
      return invalid_args(
          "event", command,
          "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    const std::string& event_name = event.get_ref<const std::string&>();
    if (command == "listen") {
      if (!args.contains("handler"))
        return invalid_args("handler", command,
                            fmt::format("command {} missing required key handler", command));
      const Json& handler = args["handler"];
      if (!handler.is_number_unsigned() &&
          !(handler.is_number_integer() && handler.get<std::int64_t>() >= 0))
        return invalid_args("handler", command, "expected a callback id");
      std::uint64_t event_id = next_event_id++;
      v.listeners[event_name][event_id] = handler.get<std::uint64_t>();
      return Json(event_id);
    }
    if (!args.contains("eventId"))
      return invalid_args("eventId", command,
                          fmt::format("command {} missing required key eventId", command));
    const Json& id = args["eventId"];
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0))
      return invalid_args("eventId", command, "expected an event id");
    if (auto it = v.listeners.find(event_name); it != v.listeners.end()) {
      it->second.erase(id.get<std::uint64_t>());
      if (it->second.empty()) v.listeners.erase(it);
    }
    return Json(nullptr);
  }
  return fail(fmt::format("Command {} not found", name));
}

Status GtkApp::Impl::queue_event(std::optional<std::string> window, std::string_view event,
                                 const Json& payload) {
  if (!is_event_name(event)) return fail(fmt::format("\"{}\" isn't a valid event name.", event));
  if (window && !has_label(*window)) return missing_window(*window);
  PendingEvent pending{std::move(window), std::string(event), json::dump(payload)};
  bool schedule = false;
  {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(pending));
    schedule = !drain_scheduled;
    drain_scheduled = true;
  }
  if (schedule) post([this] { drain_events(); });
  return ok_status();
}

void GtkApp::Impl::drain_events() {
  std::deque<PendingEvent> batch;
  {
    std::lock_guard lock(events_mutex);
    batch.swap(events);
    drain_scheduled = false;
  }
  for (const auto& e : batch) {
    for (auto& [label, v] : views) {
      if (e.window && *e.window != label) continue;
      deliver(*v, e);
    }
  }
}

void GtkApp::Impl::deliver(View& v, const PendingEvent& e) {
  auto it = v.listeners.find(e.event);
  if (it == v.listeners.end() || it->second.empty()) return;
  Json pairs = Json::array();
  for (auto [event_id, callback_id] : it->second)
    pairs.push_back(Json::array({event_id, callback_id}));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(e.event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(e.payload.c_str()));
  g_variant_builder_add(&builder, "{sv}", "pairs", g_variant_new_string(json::dump(pairs).c_str()));
  static constexpr std::string_view kBody =
      "if (window.__keloBridge) window.__keloBridge.deliver(event, payload, pairs);";
  // The payload travels as an argument, never as part of the script's text.
  webkit_web_view_call_async_javascript_function(
      v.web_view, kBody.data(), static_cast<gssize>(kBody.size()), g_variant_builder_end(&builder),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

Status GtkApp::emit(std::string_view event, const Json& payload) {
  return impl_->queue_event(std::nullopt, event, payload);
}

Status GtkApp::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  return impl_->queue_event(std::string(window), event, payload);
}

}  // namespace kelo::platform::gtk

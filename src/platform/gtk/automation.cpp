// Remote control of Kelo's own web views by a WebDriver harness (WebKitWebDriver). Off unless
// the program is started with `--automation` and the harness has set KELO_AUTOMATION_HARNESS:
// a person's Kelo must never be drivable by whatever can reach the inspector port.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

namespace {

constexpr std::string_view kAutomationFlag = "--automation";
constexpr const char* kHarnessVariable = "KELO_AUTOMATION_HARNESS";

// "1.2.3" (anything after the numbers, such as "-beta", is ignored); missing parts are 0.
void parse_version(const std::string& text, guint64 parts[3]) {
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    parts[i] = 0;
    char* end = nullptr;
    parts[i] = g_ascii_strtoull(p, &end, 10);
    if (end == p || *end != '.') return;
    p = end + 1;
  }
}

}  // namespace

AutomationRequest automation_request(const std::vector<std::string>& args) {
  bool asked = false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == kAutomationFlag) asked = true;
  if (!asked) return AutomationRequest::Off;
  const char* harness = g_getenv(kHarnessVariable);
  return harness && *harness ? AutomationRequest::On : AutomationRequest::Refused;
}

void GtkApp::Impl::enable_automation() {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                   this);
  log::info(kTarget, "automation is on: a test harness drives this process");
}

void GtkApp::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                         gpointer data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  // The harness asks for a browser by this name and version.
  Ref<WebKitApplicationInfo> info(webkit_application_info_new());
  webkit_application_info_set_name(info, impl->config.identity.product_name.c_str());
  guint64 version[3];
  parse_version(impl->config.identity.version, version);
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_web_view), impl);
}

WebKitWebView* GtkApp::Impl::on_automation_web_view(WebKitAutomationSession*,
                                                    gpointer data) noexcept {
  // Kelo opens no windows for anyone: the session gets the main window, the others are reached
  // through their handles.
  auto* impl = static_cast<Impl*>(data);
  View* main = impl->find("main");
  if (!main) {
    log::warn(kTarget, "automation: the main window does not exist yet");
    return nullptr;
  }
  return main->web_view;
}

void GtkApp::Impl::on_automation_close(WebKitWebView*, gpointer data) noexcept {
  // The harness closes the views when its session ends: Kelo quits as after the tray's Quit.
  auto* v = static_cast<View*>(data);
  log::info(kTarget, "automation: window {} closed by the harness; quitting", v->label);
  v->impl->self->exit(0);
}

}  // namespace kelo::platform::gtk

// Modal yes/no questions, asked from a worker thread and answered on the main thread.
#include "platform/gtk/app_impl.h"

namespace kelo::platform::gtk {

void GtkApp::Impl::show_question(std::shared_ptr<PendingAsk> pending, std::string title,
                                 std::string message, std::string yes, std::string no) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), no.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), yes.c_str(), GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gtk_window_set_title(GTK_WINDOW(dialog), config.identity.product_name.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  auto* holder = new std::pair<Impl*, std::shared_ptr<PendingAsk>>(this, std::move(pending));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&Impl::on_question_response), holder,
      [](gpointer data, GClosure*) {
        delete static_cast<std::pair<Impl*, std::shared_ptr<PendingAsk>>*>(data);
      },
      GConnectFlags{});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkApp::Impl::on_question_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  auto* h = static_cast<std::pair<Impl*, std::shared_ptr<PendingAsk>>*>(data);
  h->first->settle(h->second, Result<bool>(response == GTK_RESPONSE_YES));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void GtkApp::Impl::settle(const std::shared_ptr<PendingAsk>& pending, Result<bool> answer) {
  std::lock_guard lock(asks_mutex);
  if (pending->done) return;
  pending->done = true;
  pending->answer.set_value(std::move(answer));
  asks.remove(pending);
}

Result<bool> GtkApp::ask(std::string_view title, std::string_view message, std::string_view yes,
                         std::string_view no) {
  if (on_main_thread()) return fail("A question can't wait on the main thread.");
  if (!impl_->running) return fail("Kelo's windows are not running.");
  auto pending = std::make_shared<Impl::PendingAsk>();
  auto answer = pending->answer.get_future();
  {
    std::lock_guard lock(impl_->asks_mutex);
    impl_->asks.push_back(pending);
  }
  post([this, pending, title = std::string(title), message = std::string(message),
        yes = std::string(yes),
        no = std::string(no)] { impl_->show_question(pending, title, message, yes, no); });
  return answer.get();
}

}  // namespace kelo::platform::gtk

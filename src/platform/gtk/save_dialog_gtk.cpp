#include <gtk/gtk.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/no_throw_into_c.h"
#include "platform/save_dialog.h"

namespace vz::platform {
namespace {

using gtk::no_throw_into_c;

// One open dialog. It lives on the stack of the thread that waits for the answer; the main loop
// touches it only between `open_dialog` and the promise being fulfilled, never afterwards.
struct Request {
  std::string suggested_name;
  std::filesystem::path start_folder;
  std::promise<DialogChoice> answer;
  gtk::GObjectPtr<GtkFileChooserNative> dialog;
};

DialogChoice read_choice(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return DialogChoice::cancelled();
  gtk::GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
  if (!file) return DialogChoice::not_a_path();
  gtk::GCharPtr path(g_file_get_path(file.get()));
  // A location without a local path (a remote one the desktop could not map into the file system).
  if (!path) return DialogChoice::not_a_path();
  // The page is told the path as text: a file system whose names are in the locale's encoding
  // (G_FILENAME_ENCODING) names the same file with other bytes.
  gtk::GCharPtr text(g_filename_to_utf8(path.get(), -1, nullptr, nullptr, nullptr));
  if (!text) text.reset(g_filename_display_name(path.get()));
  return DialogChoice::at(path.get(), text ? text.get() : "");
}

// Main loop: hands the failure to the waiting thread. A promise that was already answered
// throws here, which the guard around the caller keeps out of GTK.
void fail(Request* req, std::exception_ptr failure) {
  req->dialog.reset();
  req->answer.set_exception(std::move(failure));
}

// Main loop: the user closed the dialog.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* req = static_cast<Request*>(data);
  no_throw_into_c(
      "save dialog answer",
      [&] {
        DialogChoice choice = read_choice(GTK_FILE_CHOOSER(native), response);
        req->dialog.reset();
        // Last: the waiting thread may drop the request as soon as the answer is there.
        req->answer.set_value(std::move(choice));
      },
      [&](std::exception_ptr failure) { fail(req, std::move(failure)); });
}

// The window the dialog belongs to: the one the user works in, else the shell's one plain window
// (a visible toplevel that is nobody's dialog). None when the process shows no window.
GtkWindow* parent_window() {
  GtkWindow* active = nullptr;
  GtkWindow* plain = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    GtkWindow* w = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_transient_for(w) ||
        GTK_IS_DIALOG(w)) {
      continue;
    }
    if (!plain) plain = w;
    if (!active && gtk_window_is_active(w)) active = w;
  }
  g_list_free(windows);
  return active ? active : plain;
}

// Main loop: builds and shows the dialog; the answer comes through "response".
gboolean open_dialog(gpointer data) {
  auto* req = static_cast<Request*>(data);
  no_throw_into_c(
      "opening the save dialog",
      [&] {
        // Transient for the window and modal to it: placed over it, never behind it, and the window
        // takes no input while the user chooses.
        GtkWindow* parent = parent_window();
        req->dialog.reset(gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                      nullptr, nullptr));
        if (!req->dialog) throw std::runtime_error("the save dialog could not be created");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(req->dialog.get()), parent != nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(req->dialog.get());
        if (!req->start_folder.empty()) {
          gtk_file_chooser_set_current_folder(chooser, req->start_folder.c_str());
        }
        gtk_file_chooser_set_current_name(chooser, req->suggested_name.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        g_signal_connect(req->dialog.get(), "response", G_CALLBACK(on_response), req);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(req->dialog.get()));
      },
      [&](std::exception_ptr failure) { fail(req, std::move(failure)); });
  return G_SOURCE_REMOVE;
}

class GtkSaveDialog final : public SaveDialog {
 public:
  DialogChoice choose_save_path(const std::string& suggested_name,
                                const std::filesystem::path& start_folder) override {
    Request req;
    req.suggested_name = suggested_name;
    req.start_folder = start_folder;
    std::future<DialogChoice> answer = req.answer.get_future();
    // GTK belongs to the main thread: the dialog is built and answered there, this thread waits.
    // An idle source rather than g_main_context_invoke: invoke would run GTK right here on this
    // thread whenever it manages to acquire the default context (between two loop iterations).
    g_idle_add_full(G_PRIORITY_DEFAULT, open_dialog, &req, nullptr);
    if (std::this_thread::get_id() == main_thread_) {
      // Asked on the main thread itself: nobody else turns its loop, so turn it until the answer.
      while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, TRUE);
      }
    }
    return answer.get();  // rethrows a failure of the main-loop side
  }

 private:
  // Made on the GTK main thread (see system_save_dialog).
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace

std::unique_ptr<SaveDialog> system_save_dialog() {
  return std::make_unique<GtkSaveDialog>();
}

}  // namespace vz::platform

// The GTK save dialog on a virtual display (run under xvfb-run): the test's main thread is the GTK
// main thread and answers the dialog the way a user would, while the command waits on the runtime.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/save_download_as.h"
#include "platform/save_dialog.h"
#include "temp_home.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using vz::testing::read_file;

// Turns the main loop until `done`; gives up after a generous while so a dialog that never
// appears fails the test instead of hanging it.
bool turn_loop_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The open file chooser window, if there is one.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

std::string current_name(GtkFileChooser* chooser) {
  std::unique_ptr<gchar, GFree> name(gtk_file_chooser_get_current_name(chooser));
  return name ? name.get() : "";
}

class GtkSaveDialog : public ::testing::Test {
 protected:
  void SetUp() override { dir = vz::testing::make_temp_dir(); }
  void TearDown() override {
    // Let the closed dialogs go before the next test looks for one.
    turn_loop_until([] { return open_chooser() == nullptr; });
    fs::remove_all(dir);
  }
  fs::path dir;
  rt::Runtime runtime;
  std::unique_ptr<platform::SaveDialog> dialog = platform::system_save_dialog();
};

TEST_F(GtkSaveDialog, AcceptedNameIsWrittenWhileTheLoopKeepsRunning) {
  auto call = runtime.spawn([&] {
    return commands::save_download_as(runtime, *dialog, "reports/2024/summary.docx",
                                      {'d', 'o', 'c'});
  });
  ASSERT_TRUE(turn_loop_until([] { return open_chooser() != nullptr; }));
  GtkFileChooser* chooser = open_chooser();
  EXPECT_EQ(current_name(chooser), "summary.docx");

  // The main loop answers other work while the dialog is open.
  bool idle_ran = false;
  g_idle_add(
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &idle_ran);
  ASSERT_TRUE(turn_loop_until([&] { return idle_ran; }));
  EXPECT_FALSE(call.finished());

  const fs::path target = dir / "summary.docx";
  std::unique_ptr<GFile, Unref> file(g_file_new_for_path(target.c_str()));
  ASSERT_TRUE(gtk_file_chooser_set_file(chooser, file.get(), nullptr));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(turn_loop_until([&] { return call.finished(); }));
  auto r = call.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, target.string());
  EXPECT_EQ(read_file(target), "doc");
}

TEST_F(GtkSaveDialog, CancelAnswersEmpty) {
  auto call =
      runtime.spawn([&] { return commands::save_download_as(runtime, *dialog, "a.txt", {'x'}); });
  ASSERT_TRUE(turn_loop_until([] { return open_chooser() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(turn_loop_until([&] { return call.finished(); }));
  auto r = call.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(GtkSaveDialog, CalledOnTheMainThreadItTurnsTheLoopItself) {
  // Whoever asks on the main thread must not wait for a loop that only it could turn.
  g_timeout_add(
      10,
      [](gpointer) -> gboolean {
        GtkFileChooser* chooser = open_chooser();
        if (!chooser) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const platform::DialogChoice choice = dialog->choose_save_path("b.txt");
  EXPECT_EQ(choice.kind, platform::DialogChoice::Kind::Cancelled);
}

}  // namespace
}  // namespace vz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

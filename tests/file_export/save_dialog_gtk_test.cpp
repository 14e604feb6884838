// The GTK save dialog on a virtual display of the test's own: the test's main thread is the GTK
// main thread and answers the dialog the way a user would, while the command waits on the runtime.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/save_download_as.h"
#include "platform/save_dialog.h"
#include "temp_home.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using vz::test::read_file;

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
  void TearDown() override {
    // Let the closed dialogs go before the next test looks for one.
    turn_loop_until([] { return open_chooser() == nullptr; });
  }
  vz::test::TempDir tmp;
  const fs::path dir = tmp.path();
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

// The user picks their earlier file on a disk with 8 KiB left and confirms the replace in GTK's own
// question: the new content does not fit, and the old file stays as it was.
TEST_F(GtkSaveDialog, AConfirmedReplaceThatFailsKeepsTheOldFile) {
  const fs::path small = dir / "small";
  vz::test::SmallDisk disk(small);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path target = small / "digao.xlsx";
  const std::string old(12 * 1024, 'o');
  vz::test::write_file(target, old);
  vz::test::write_file(small / "filler", std::string(44 * 1024, 'f'));

  auto call = runtime.spawn([&] {
    return commands::save_download_as(runtime, *dialog, "digao.xlsx",
                                      std::vector<std::uint8_t>(24 * 1024, 'n'));
  });
  ASSERT_TRUE(turn_loop_until([] { return open_chooser() != nullptr; }));
  GtkFileChooser* chooser = open_chooser();
  std::unique_ptr<GFile, Unref> file(g_file_new_for_path(target.c_str()));
  ASSERT_TRUE(gtk_file_chooser_set_file(chooser, file.get(), nullptr));
  // GTK asks whether to replace the file in a dialog of its own, in a loop of its own: answered
  // from there with "Replace".
  std::string question;
  g_timeout_add(
      20,
      [](gpointer out) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* ask = nullptr;
        for (GList* w = windows; w; w = w->next) {
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            ask = GTK_WIDGET(w->data);
        }
        g_list_free(windows);
        if (!ask) return G_SOURCE_CONTINUE;
        gchar* text = nullptr;
        g_object_get(ask, "text", &text, nullptr);
        *static_cast<std::string*>(out) = text ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      },
      &question);
  // The chooser drops an answer given before it has listed the folder, as a person would wait
  // for the list to appear.
  const auto listed = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  turn_loop_until([&] { return std::chrono::steady_clock::now() > listed; });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(turn_loop_until([&] { return call.finished(); }));
  EXPECT_NE(question.find("digao.xlsx"), std::string::npos) << question;
  auto r = call.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No space left on device");
  EXPECT_TRUE(read_file(target) == old) << "the old file changed";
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
  const platform::DialogChoice choice = dialog->choose_save_path("b.txt", {});
  EXPECT_EQ(choice.kind, platform::DialogChoice::Kind::Cancelled);
}

// The dialog belongs to the program's window: transient for it (so the window manager keeps it
// above the window and places it there) and modal to it; and it opens in the folder it is given.
TEST_F(GtkSaveDialog, ModalToTheWindowAndOpenInTheGivenFolder) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  fs::create_directories(dir / "Downloads");
  auto call = runtime.spawn([&]() -> util::Result<bool> {
    return dialog->choose_save_path("c.txt", dir / "Downloads").kind ==
           platform::DialogChoice::Kind::Cancelled;
  });
  ASSERT_TRUE(turn_loop_until([] { return open_chooser() != nullptr; }));
  GtkFileChooser* chooser = open_chooser();
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(window));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
  // The chooser takes up its folder once it has read it.
  std::string folder;
  turn_loop_until([&] {
    std::unique_ptr<gchar, GFree> now(gtk_file_chooser_get_current_folder(chooser));
    folder = now ? now.get() : "";
    return !folder.empty();
  });
  EXPECT_EQ(folder, (dir / "Downloads").string());
  EXPECT_EQ(current_name(chooser), "c.txt");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(turn_loop_until([&] { return call.finished(); }));
  EXPECT_TRUE(*call.join());
  gtk_widget_destroy(window);
}

}  // namespace

namespace {

// A private Xvfb that picks a free display number itself (-displayfd), so parallel tests never race
// for one.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::unique_ptr<GSubprocessLauncher, Unref> launcher(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    g_subprocess_launcher_take_fd(launcher.get(), fds[1], 3);  // the child's fd 3; closes ours
    xvfb_.reset(g_subprocess_launcher_spawn(launcher.get(), nullptr, "Xvfb", "-displayfd", "3",
                                            "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                            nullptr));
    launcher.reset();  // drops the launcher's copy of the write end
    std::string number;
    char c;
    while (xvfb_ && read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = !number.empty();
  }
  ~VirtualDisplay() {
    if (!xvfb_) return;
    g_subprocess_force_exit(xvfb_.get());
    g_subprocess_wait(xvfb_.get(), nullptr, nullptr);
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<GSubprocess, Unref> xvfb_;
  bool ready_ = false;
};

// GTK remembers chosen files and folders under the home folder: keep that out of the real one.
class PrivateHome {
 public:
  PrivateHome() {
    setenv("HOME", dir_.path().c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      unsetenv(v);
  }

 private:
  vz::test::TempDir dir_;
};

}  // namespace
}  // namespace vz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vz::PrivateHome home;
  vz::VirtualDisplay display;
  if (!display.ready() || !gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no virtual display: is Xvfb installed?\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

// The native save-file dialog, behind an interface so tests can script the user's choice.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace vz::platform {

// How the user closed the dialog.
struct DialogChoice {
  enum class Kind {
    Cancelled,  // closed without choosing
    Path,       // chose a place in the file system: `path`
    NotAPath,   // chose a location that has no file-system path (a remote one)
  };
  Kind kind = Kind::Cancelled;
  std::filesystem::path path;  // in the file system's own encoding
  // `path` as UTF-8 text, converted from the file-name encoding (which need not be UTF-8); empty
  // when the dialog gave none.
  std::string text;

  static DialogChoice cancelled() { return {}; }
  static DialogChoice at(std::filesystem::path p, std::string text = {}) {
    return {Kind::Path, std::move(p), std::move(text)};
  }
  static DialogChoice not_a_path() { return {Kind::NotAPath, {}, {}}; }
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Shows a save-file dialog with `suggested_name` filled in, opening in `start_folder` (empty:
  // where the system likes), and blocks the calling thread until the user closes it. Meant for
  // blocking-pool threads; several may be open at once.
  virtual DialogChoice choose_save_path(const std::string& suggested_name,
                                        const std::filesystem::path& start_folder) = 0;
};

// The system's dialog (GtkFileChooserNative: the desktop portal's dialog where there is one, GTK's
// own otherwise), with the suggested name and the start folder set and no title or filters. It
// is modal to the shell's window and placed over it: the window the user works in (the active
// one), else the shell's one plain window. Make it on the GTK main thread. The dialog runs on that
// thread's main loop, which must be running while another thread waits for the answer; called on
// the main thread itself, it turns the loop until the user answers. Part of the GTK layer
// (vz_gui).
std::unique_ptr<SaveDialog> system_save_dialog();

}  // namespace vz::platform

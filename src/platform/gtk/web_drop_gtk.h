// Files dropped on the web view from another program, handed to the page's drop event. Main
// thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace vz::platform::gtk {

// Takes the drops of files from other programs on `view` away from WebKit, which hands them to
// the page without their files (and would open a file dropped where the page takes none). The
// files are read here and dispatched to the page shown, when `is_shell_page` says it is one of
// the shell's, as a drop event at the drop point whose `dataTransfer.files` holds them. The
// event is made in the script world `world`. Any other drag (text, the page's own) stays
// WebKit's.
void take_file_drops(WebKitWebView* view, std::function<bool(std::string_view uri)> is_shell_page,
                     std::string world);

// The page fetches a dropped file's content once from the shell's scheme under `path`: answers
// such a request and returns true; false for any other path.
bool serve_dropped_file(WebKitURISchemeRequest* request, std::string_view path);

}  // namespace vz::platform::gtk

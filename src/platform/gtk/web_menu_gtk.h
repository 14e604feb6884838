// The web view's context menu: what an application's text offers, nothing of a browser. Main
// thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vz::platform::gtk {

// Keeps, of the menu the web view builds, Cut, Copy, Paste and Select All on editable text and
// selections, the spelling suggestions where WebKit has them, and Copy Link Location on a link;
// every navigation, window, download, save, image, media and inspector item goes. A menu with
// nothing left is not shown.
void restrict_context_menu(WebKitWebView* view);

}  // namespace vz::platform::gtk

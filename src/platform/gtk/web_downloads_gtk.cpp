#include "platform/gtk/web_downloads_gtk.h"

#include <string>

#include "platform/gtk/no_throw_into_c.h"
#include "util/log.h"

namespace vz::platform::gtk {
namespace {

// Should the cancel not have reached the download yet, no destination is ever chosen: the
// download is answered here, without one, instead of by WebKit's own choice of a folder.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), nullptr);
  webkit_download_cancel(download);
  no_throw_into_c("refusing a download", [&] {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    util::log_err("sidecar", std::string("refused a download of ") + (uri ? uri : "(unknown)"));
  });
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), nullptr);
}

}  // namespace vz::platform::gtk

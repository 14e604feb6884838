/*
 * Answers every request for the shell's scheme on the main thread. on_request takes the path from
 * the address, lets serve_dropped_file answer drop paths first, then asks the server's answer
 * callback and turns its SchemeResponse into a WebKit response through response_for. serve_scheme
 * registers on_request with a heap copy of the server and marks the scheme secure and
 * CORS-enabled. A request that the body leaves unfinished is finished with an error by the
 * fallback.
 */
#include "platform/gtk/scheme_server_gtk.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/no_throw_into_c.h"
#include "platform/gtk/web_drop_gtk.h"

namespace vz::platform::gtk {
namespace {

// The path with its query: everything after "scheme://host".
std::string path_of(const std::string& uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return "/";
  const auto path_start = uri.find('/', scheme_end + 3);
  const auto query_start = uri.find('?', scheme_end + 3);
  // npos is the largest value, so min picks whichever of '/' or '?' comes first and is npos only
  // when neither appears.
  const auto start = std::min(path_start, query_start);
  return start == std::string::npos ? "" : uri.substr(start);
}

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* message) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

GObjectPtr<WebKitURISchemeResponse> response_for(SchemeResponse answer) {
  // The body moves onto the heap and is deleted by the GBytes free function when the last
  // reference drops, so the stream can still read it after this returns.
  auto* bytes = new std::string(std::move(answer.bytes));
  GBytesPtr gbytes(g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      bytes));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(gbytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), guint(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response's type alone reaches document loads only; fetch() and blobs read the header.
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  return response;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& server = *static_cast<const SchemeServer*>(data);
  // A request left unfinished leaves its load waiting for good: one the body could not answer
  // is finished with an error.
  bool finished = false;
  no_throw_into_c(
      "page request",
      [&] {
        const std::string path = path_of(webkit_uri_scheme_request_get_uri(request));
        if (server.trace) server.trace("page request " + path);
        if (serve_dropped_file(request, path)) {
          finished = true;
          return;
        }
        std::optional<SchemeResponse> answer;
        SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
        const char* if_none_match =
            asked ? soup_message_headers_get_one(asked, "If-None-Match") : nullptr;
        // A missing header reaches the callback as an empty view.
        if (server.answer) answer = server.answer(path, if_none_match ? if_none_match : "");
        if (!answer) {
          finished = true;
          return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
        }
        // Read before the answer is moved into response_for.
        const bool not_modified = answer->status == 304;
        const auto response = response_for(std::move(*answer));
        // Set before finishing, so a throw from the trace below cannot make the fallback finish
        // the request a second time.
        finished = true;
        webkit_uri_scheme_request_finish_with_response(request, response.get());
        if (server.trace) {
          server.trace("page answered " + path + (not_modified ? " (not modified)" : ""));
        }
      },
      [&] {
        if (!finished) finish_with_error(request, G_IO_ERROR_FAILED, "the shell could not answer");
      });
}

}  // namespace

void serve_scheme(WebKitWebContext* context, const std::string& scheme, SchemeServer server) {
  // The context owns the server copy and deletes it through the destroy function when it drops the
  // scheme.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request,
                                         new SchemeServer(std::move(server)),
                                         [](gpointer p) { delete static_cast<SchemeServer*>(p); });
  auto* security = webkit_web_context_get_security_manager(context);
  // Secure, so that pages get secure-context features such as the clipboard API.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vz::platform::gtk

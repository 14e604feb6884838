// The cost of answering a page's call, three ways, in a bare web view: the shell's way (the call
// posted behind a key, the answers of one main-loop turn given back in one script run in the
// bridge's world) against the peer, WebKit's own script-message reply built in the message's
// script context, and a reply built in a script context of the program's own. For each: the time
// per call of 3000 calls one after another, and of 3000 calls at once. Each way runs in a process
// of its own. Run by hand on a display (Xvfb will do): build/bin/bridge_answer_bench [rounds]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// WAYS counts the ways and sizes the arrays; the number after --way indexes this list.
enum { WAY_REPLY, WAY_OWN_CONTEXT, WAY_SCRIPT, WAYS };
static const char* const kNames[WAYS] = {"reply in the message's context (peer)",
                                         "reply in a context of our own",
                                         "script in the bridge world"};
// The same answer for every call; the keyed way sets it inside single quotes in a script.
static const char* const kEnvelope = "{\"ok\":\"Linux x64\"}";

// Each way runs in its own child process, so these globals are set once and never reset.
static int way;
static WebKitWebView* view;
static JSCContext* own;
// batch collects the answers of one main-loop turn; batch_due is set while a flush is already
// queued, so a turn gives one script run.
static GString* batch;
static gboolean batch_due;

typedef struct {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
} Pending;

static void finish(const char* result) {
  printf("%s\n", result);
  fflush(stdout);
  exit(0);
}

// Runs from an idle source, so the reply comes on a later main-loop turn, as the keyed way's
// answers do. The reply way builds the value in the message's own context, the own-context way in
// a context made here.
static gboolean reply_later(gpointer data) {
  Pending* p = data;
  JSCContext* context = p->context;
  if (way == WAY_OWN_CONTEXT) {
    // Made after the first web view: one made before it keeps every page from loading.
    if (!own) own = jsc_context_new();
    context = own;
  }
  JSCValue* value = jsc_value_new_string(context, kEnvelope);
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  // A context was referenced only in the reply way.
  if (p->context) g_object_unref(p->context);
  g_free(p);
  return G_SOURCE_REMOVE;
}

static gboolean on_reply_message(WebKitUserContentManager* m, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  (void)m, (void)data;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // The page's last message carries "serial burst"; the child prints the text after "result "
    // and exits, and the parent reads that line.
    if (g_str_has_prefix(text, "result ")) finish(text + 7);
    g_free(text);
  }
  Pending* p = g_new0(Pending, 1);
  p->reply = webkit_script_message_reply_ref(reply);
  if (way == WAY_REPLY) p->context = g_object_ref(jsc_value_get_context(value));
  g_idle_add(reply_later, p);
  // The reply is referenced and given later from reply_later.
  return TRUE;
}

static gboolean flush_answers(gpointer data) {
  (void)data;
  // The script is like __answer([["k.1",'{...}'],["k.2",'{...}']]); __answer resolves each pending
  // promise and deletes its key.
  char* script = g_strdup_printf("__answer([%s])", batch->str);
  g_string_truncate(batch, 0);
  batch_due = FALSE;
  webkit_web_view_evaluate_javascript(view, script, -1, "bench", NULL, NULL, NULL, NULL);
  g_free(script);
  return G_SOURCE_REMOVE;
}

static void on_keyed_message(WebKitUserContentManager* m, WebKitJavascriptResult* result,
                             gpointer data) {
  (void)m, (void)data;
  char* key = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (g_str_has_prefix(key, "result ")) finish(key + 7);
  if (batch->len) g_string_append_c(batch, ',');
  // The key goes in double quotes and the envelope in single quotes; neither holds the quote that
  // encloses it.
  g_string_append_printf(batch, "[\"%s\",'%s']", key, kEnvelope);
  g_free(key);
  if (!batch_due) {
    batch_due = TRUE;
    g_idle_add(flush_answers, NULL);
  }
}

static const char* const kReplyCall =
    "var h = webkit.messageHandlers.bench;"
    "function call() { return h.postMessage('get_os_info').then(JSON.parse); }";
static const char* const kKeyedCall =
    "var h = webkit.messageHandlers.bench, pending = new Map(), next = 1;"
    "function __answer(a) { for (var i = 0; i < a.length; i++) {"
    "  var r = pending.get(a[i][0]); pending.delete(a[i][0]); r(JSON.parse(a[i][1])); } }"
    "function call() { return new Promise(function (r) {"
    "  var key = 'k.' + next++; pending.set(key, r); h.postMessage(key); }); }";
// 300 calls to warm up, then 3000 awaited one by one, then 3000 started together; the milliseconds
// become microseconds per call, so 3000 calls in 150 ms give 50.
static const char* const kLoop =
    "(async function () {"
    "  for (var i = 0; i < 300; i++) await call();"
    "  var n = 3000, t = performance.now();"
    "  for (var i = 0; i < n; i++) await call();"
    "  var serial = (performance.now() - t) / n * 1000;"
    "  t = performance.now();"
    "  var all = []; for (var i = 0; i < n; i++) all.push(call());"
    "  await Promise.all(all);"
    "  var burst = (performance.now() - t) / n * 1000;"
    "  h.postMessage('result ' + serial.toFixed(1) + ' ' + burst.toFixed(1));"
    "})();";

static int run_way(void) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  char* source;
  if (way == WAY_SCRIPT) {
    // The keyed way registers its handler, with no reply, in the world named "bench", where the
    // script runs and where flush_answers evaluates __answer.
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "bench", "bench");
    g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_keyed_message), NULL);
    source = g_strconcat(kKeyedCall, kLoop, NULL);
  } else {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", "bench");
    g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_reply_message),
                     NULL);
    source = g_strconcat(kReplyCall, kLoop, NULL);
  }
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      "bench", NULL, NULL);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_free(source);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  g_object_unref(ucm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // The load runs the user script at document end; gtk_main runs until finish exits the process,
  // so reaching return 1 means no result came.
  webkit_web_view_load_html(view, "<p>bench</p>", "http://localhost/");
  gtk_main();
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--way") == 0) {
    way = atoi(argv[2]);
    batch = g_string_new(NULL);
    gtk_init(&argc, &argv);
    return run_way();
  }
  // Each round runs every way once in a child; each result is divided by rounds as it is added, so
  // the totals are means.
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
  double serial[WAYS] = {0}, burst[WAYS] = {0};
  for (int r = 0; r < rounds; ++r) {
    for (int w = 0; w < WAYS; ++w) {
      char number[8];
      snprintf(number, sizeof number, "%d", w);
      char* child[] = {argv[0], "--way", number, NULL};
      char* out = NULL;
      int status = 0;
      GError* error = NULL;
      // A spawn that fails, or a child that exits with a status other than 0, ends the whole run.
      if (!g_spawn_sync(NULL, child, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &status,
                        &error) ||
          status != 0) {
        fprintf(stderr, "way %d failed: %s\n", w, error ? error->message : "exit status");
        return 1;
      }
      double s = 0, b = 0;
      if (sscanf(out, "%lf %lf", &s, &b) != 2) return 1;
      serial[w] += s / rounds;
      burst[w] += b / rounds;
      g_free(out);
    }
  }
  for (int w = 0; w < WAYS; ++w) {
    printf("%-40s %8.1f us per call one after another, %6.1f us per call of 3000 at once\n",
           kNames[w], serial[w], burst[w]);
  }
  // A ratio above 1 means the script way takes longer per call than the peer.
  printf("ratio (script / peer): one after another %.2f, at once %.2f\n",
         serial[WAY_SCRIPT] / serial[WAY_REPLY], burst[WAY_SCRIPT] / burst[WAY_REPLY]);
  return 0;
}

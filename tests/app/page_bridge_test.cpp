#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>

#include "app_fixture.h"
#include "bridge/command_args.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vz::test {
namespace {

using nlohmann::json;

json post(AppFixture& f, const std::string& uri, const std::string& cmd, json args,
          const std::string& label = "main") {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  platform::PageRequest req{label, uri, json{{"cmd", cmd}, {"args", std::move(args)}}.dump()};
  f.callbacks.on_message(std::move(req),
                         [promise](std::string e) { promise->set_value(std::move(e)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return json::parse(future.get());
}

const std::string kLocal = "vovezaraza://localhost/index.html";
const std::string kRemote = "http://127.0.0.1:8720/index.html";

TEST(PageBridge, ShellCommandsOnlyForTheShellsOwnPages) {
  AppFixture f;
  EXPECT_EQ(post(f, kLocal, "get_app_version", json::object()), (json{{"ok", "0.2.19"}}));
  EXPECT_TRUE(post(f, kRemote, "get_app_version", json::object()).contains("err"));
  EXPECT_TRUE(post(f, "vovezaraza://localhost.evil/x", "get_app_version", {}).contains("err"));
  EXPECT_EQ(post(f, kLocal, "no_such_command", json::object()),
            (json{{"err", "Command no_such_command not found"}}));
  // Another window of the shell's origin still reaches the shell's commands, not the plugins.
  EXPECT_EQ(post(f, kLocal, "get_app_version", json::object(), "other"), (json{{"ok", "0.2.19"}}));
  EXPECT_TRUE(
      post(f, kLocal, "plugin:window|minimize", {{"label", "other"}}, "other").contains("err"));
}

TEST(PageBridge, WindowControlsAndRefusedSetters) {
  AppFixture f;
  for (const char* op :
       {"minimize", "maximize", "unmaximize", "toggle_maximize", "start_dragging"}) {
    EXPECT_EQ(post(f, kLocal, std::string("plugin:window|") + op, {{"label", "main"}}),
              (json{{"ok", nullptr}}))
        << op;
  }
  EXPECT_EQ(f.host.ops.size(), 5u);
  EXPECT_TRUE(post(f, kLocal, "plugin:window|set_title", {{"value", "x"}}).contains("err"));
  EXPECT_TRUE(post(f, kLocal, "plugin:window|set_size", {{"value", 1}}).contains("err"));
  EXPECT_TRUE(post(f, kRemote, "plugin:window|minimize", {{"label", "main"}}).contains("err"));
  EXPECT_EQ(f.host.ops.size(), 5u);  // refused calls ran nothing
}

TEST(PageBridge, UrlOpenerOpensHttpsOnly) {
  AppFixture f;
  EXPECT_EQ(post(f, kLocal, "plugin:opener|open_url", {{"url", "https://example.invalid/dl"}}),
            (json{{"ok", nullptr}}));
  for (const char* url : {"http://example.invalid/", "mailto:a@b.c", "tel:123", "/etc/passwd",
                          "file:///etc/passwd"}) {
    EXPECT_TRUE(post(f, kLocal, "plugin:opener|open_url", {{"url", url}}).contains("err")) << url;
  }
  EXPECT_TRUE(post(f, kLocal, "plugin:opener|open_path", {{"path", "/tmp"}}).contains("err"));
  ASSERT_EQ(f.opener->opened.size(), 1u);
  EXPECT_EQ(f.opener->opened[0], "https://example.invalid/dl");
}

TEST(PageBridge, EventsGoToThePages) {
  AppFixture f;
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", {{"event", "backend-ready"}, {"eventId", 3}}),
            (json{{"ok", 3}}));
  EXPECT_EQ(post(f, kLocal, "plugin:event|emit", {{"event", "ping"}, {"payload", {{"a", 1}}}}),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(f.host.emitted.size(), 1u);
  EXPECT_EQ(f.host.emitted[0], R"(|ping|{"a":1})");
}

// A failed start is handed to the start page with its listen, however late the page listens; the
// page's bridge gives it to a listener that the sent event did not reach.
TEST(PageBridge, AFailedStartGoesToALateListenerOfItsEvent) {
  AppFixture f;
  const json listen_error = {{"event", "backend-error"}, {"eventId", 4}};
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", listen_error), (json{{"ok", 4}}));
  f.app.failed_start.keep("attempt 3: no \"server\"");
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", listen_error),
            (json{{"ok", {{"eventId", 4}, {"payload", "attempt 3: no \"server\""}}}}));
  // Every later page gets it too; other events, and the unlisten, answer as ever.
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", {{"event", "backend-error"}, {"eventId", 9}}),
            (json{{"ok", {{"eventId", 9}, {"payload", "attempt 3: no \"server\""}}}}));
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", {{"event", "backend-ready"}, {"eventId", 5}}),
            (json{{"ok", 5}}));
  EXPECT_EQ(post(f, kLocal, "plugin:event|unlisten", listen_error), (json{{"ok", 4}}));
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", {{"event", 7}, {"eventId", 6}}),
            (json{{"ok", 6}}));
  EXPECT_TRUE(f.host.emitted.empty());
}

TEST(PageBridge, PagesOfTheSchemeCarryTheirPolicy) {
  AppFixture f;
  for (const char* path : {"/index.html", "/", "/no/such/page?x=1"}) {
    SCOPED_TRACE(path);
    const auto page = f.callbacks.on_scheme_request(path, "");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(page->content_type.starts_with("text/html")) << page->content_type;
    EXPECT_FALSE(page->bytes.empty());
    ASSERT_EQ(page->headers.size(), 2u);
    EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(page->headers[0].second, f.context->csp);
    EXPECT_EQ(page->headers[1].first, "ETag");
  }
}

// A reload asks whether its copy is current: the copy of the same bytes is, anything else gets the
// bytes; a page answered "not modified" keeps its policy header.
TEST(PageBridge, ARevalidationOfTheSameBytesIsNotModified) {
  AppFixture f;
  for (const char* path : {"/index.html", "/static/fonts/InterVariable.woff2"}) {
    SCOPED_TRACE(path);
    const auto first = f.callbacks.on_scheme_request(path, "");
    ASSERT_TRUE(first.has_value());
    const auto tag = std::find_if(first->headers.begin(), first->headers.end(),
                                  [](const auto& h) { return h.first == "ETag"; });
    ASSERT_NE(tag, first->headers.end());
    const auto again = f.callbacks.on_scheme_request(path, "W/\"x\", " + tag->second);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->bytes.empty());
    EXPECT_EQ(again->headers, first->headers);
    const auto other = f.callbacks.on_scheme_request(path, "\"0000000000000000\"");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->bytes, first->bytes);
  }
  // Another page's tag does not stand for this one.
  const auto index = f.callbacks.on_scheme_request("/index.html", "");
  const auto splash = f.callbacks.on_scheme_request("/splash.html", "");
  ASSERT_TRUE(index && splash);
  EXPECT_EQ(f.callbacks.on_scheme_request("/splash.html", index->headers[1].second)->status, 200);
}

TEST(PageBridge, MalformedCallsRunNothing) {
  AppFixture f;
  auto promise = std::make_shared<std::promise<std::string>>();
  f.callbacks.on_message({"main", kLocal, "not json"},
                         [promise](std::string e) { promise->set_value(std::move(e)); });
  EXPECT_TRUE(json::parse(promise->get_future().get()).contains("err"));
}

// The envelope for a message given as raw text, as the page's script would post it.
json post_text(AppFixture& f, std::string text) {
  auto promise = std::make_shared<std::promise<std::string>>();
  f.callbacks.on_message({"main", kLocal, std::move(text)},
                         [promise](std::string e) { promise->set_value(std::move(e)); });
  auto future = promise->get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return json::parse(future.get());
}

std::string bad_bytes(const std::string& description) {
  return "invalid args `bytes` for command `save_download`: " + description;
}

// The message is read in one pass straight into the command's arguments; what the pages see is
// what the JSON reader and the command table say, whatever the layout of the text.
TEST(PageBridge, MessagesAreReadAsTheJsonReaderReadsThem) {
  AppFixture f;
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("USERPROFILE");
  const auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string not_a_command = "the call is not a command";
  const std::string save = R"({"cmd":"save_download","args":{"defaultName":"a.txt","bytes":)";
  struct Case {
    std::string text;
    json envelope;
  };
  const std::vector<Case> cases = {
      // Layout: white space, escapes, keys in any order, the name after the arguments.
      {" { \"cmd\" : \"notify_user\" ,\n\t\"args\" : { \"body\" : \"b\\n\\u4fe1\" , \"title\" : "
       "\"t\\ud83d\\ude00\" } } ",
       {{"ok", nullptr}}},
      {R"({"args":{"title":"x","body":"y"},"cmd":"notify_user"})", {{"ok", nullptr}}},
      // A key given twice counts with its last value; unknown keys are dropped.
      {R"({"cmd":"notify_user","args":{"title":5,"title":"t2","body":"b2","extra":[{}]}})",
       {{"ok", nullptr}}},
      {R"({"cmd":"get_os_info","cmd":"get_app_version"})", {{"ok", "0.2.19"}}},
      // The last "cmd" and the last "args" count, whatever stands between them.
      {R"({"cmd":"save_download","args":{"defaultName":"first.txt","bytes":[49]},)"
       R"("cmd":"plugin:x|y","args":{"defaultName":"last.txt","bytes":[50]},"cmd":"save_download"})",
       {{"ok", (home.path() / "Downloads" / "last.txt").string()}}},
      {R"({"cmd":"notify_user","args":{"title":"a","body":"b"},"cmd":"plugin:x|y","args":7,)"
       R"("cmd":"notify_user"})",
       {{"err",
         "invalid args `title` for command `notify_user`: command notify_user missing required "
         "key title"}}},
      {R"({"cmd":"notify_user","args":{"title":"a","body":"b"},"args":7})",
       {{"err",
         "invalid args `title` for command `notify_user`: command notify_user missing required "
         "key title"}}},
      {R"({"args":{"title":"a","body":"b"},"cmd":"notify_user","args":{"title":"c"}})",
       {{"err",
         "invalid args `body` for command `notify_user`: command notify_user missing required "
         "key body"}}},
      // The first bad argument in the command's order answers, not the first in the text.
      {R"({"cmd":"save_download","args":{"bytes":[256],"defaultName":5}})",
       {{"err",
         "invalid args `defaultName` for command `save_download`: invalid type: integer `5`, "
         "expected a string"}}},
      {R"({"cmd":"notify_user","args":[1]})",
       {{"err",
         "invalid args `title` for command `notify_user`: command notify_user missing required "
         "key title"}}},
      {R"({"cmd":"notify_user"})",
       {{"err",
         "invalid args `title` for command `notify_user`: command notify_user missing required "
         "key title"}}},
      {R"({"cmd":"check_policy","args":{"refresh":{"a":1}}})",
       {{"err",
         "invalid args `refresh` for command `check_policy`: invalid type: map, expected a "
         "boolean"}}},
      // Elements of the byte array, described as the JSON reader names them.
      {save + "[1,2.5]}}", {{"err", bad_bytes("invalid type: floating point `2.5`, expected u8")}}},
      {save + "[1e2]}}", {{"err", bad_bytes("invalid type: floating point `100.0`, expected u8")}}},
      {save + "[18446744073709551616]}}",
       {{"err", bad_bytes("invalid type: floating point `1.8446744073709552e+19`, expected u8")}}},
      {save + "[18446744073709551615]}}",
       {{"err", bad_bytes("invalid value: integer `18446744073709551615`, expected u8")}}},
      {save + "[-9223372036854775808]}}",
       {{"err", bad_bytes("invalid value: integer `-9223372036854775808`, expected u8")}}},
      {save + "[1,\"a\\\"b\"]}}",
       {{"err", bad_bytes("invalid type: string \"a\\\"b\", expected u8")}}},
      {save + "[true]}}", {{"err", bad_bytes("invalid type: boolean `true`, expected u8")}}},
      {save + "[null]}}", {{"err", bad_bytes("invalid type: null, expected u8")}}},
      {save + "[[1]]}}", {{"err", bad_bytes("invalid type: sequence, expected u8")}}},
      {save + "{}}}", {{"err", bad_bytes("invalid type: map, expected a sequence")}}},
      // The first bad element answers.
      {save + "[1,300,\"x\"]}}", {{"err", bad_bytes("invalid value: integer `300`, expected u8")}}},
      // Text that is not JSON, wherever the fault is: nothing runs.
      {save + "[1]}} x", {{"err", not_a_command}}},
      {save + "[1,]}}", {{"err", not_a_command}}},
      {save + "[01]}}", {{"err", not_a_command}}},
      {save + "[1 2]}}", {{"err", not_a_command}}},
      {save + "[256,1e400]}}", {{"err", not_a_command}}},
      {save + "[256]}", {{"err", not_a_command}}},
      {R"({"cmd":"notify_user","args":{"title":"\ud800","body":"b"}})", {{"err", not_a_command}}},
      {R"({"cmd":"notify_user","args":{"title":"a)"
       "\x01"
       R"(","body":"b"}})",
       {{"err", not_a_command}}},
      {R"({"cmd":"notify_user","args":{"title":"\xff","body":"b"}})", {{"err", not_a_command}}},
      {R"({"cmd":5})", {{"err", not_a_command}}},
      {R"({"cmd":"get_os_info","cmd":5})", {{"err", not_a_command}}},
      {R"(["get_os_info"])", {{"err", not_a_command}}},
      {"", {{"err", not_a_command}}},
      // What a command does not read is checked at any depth; a value the host decodes has a
      // nesting limit, checked while reading.
      {R"({"cmd":"get_os_info","args":)" + deep(1000000) + "}", {{"ok", "Linux x64"}}},
      {R"({"cmd":"get_os_info","x":)" + deep(1000000) + R"(,"cmd":"get_app_version"})",
       {{"ok", "0.2.19"}}},
      {R"({"cmd":"notify_user","args":{"title":"t3","x":)" + deep(600) + R"(,"body":"b3"}})",
       {{"ok", nullptr}}},
      {R"({"cmd":"notify_user","args":{"title":)" + deep(600) + R"(,"body":"b"}})",
       {{"err",
         "invalid args `title` for command `notify_user`: invalid type: sequence, expected a "
         "string"}}},
      {save + "[1,{\"a\":" + deep(600) + "}]}}",
       {{"err", bad_bytes("invalid type: map, expected u8")}}},
      {R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + deep(512) + "}}",
       {{"err", not_a_command}}},
      {R"({"cmd":"get_os_info","args":)" + std::string(1000000, '[') + "}",
       {{"err", not_a_command}}},
      {R"({"cmd":"get_os_info","args":[[{]]]})", {{"err", not_a_command}}},
      {R"({"cmd":"get_os_info","args":{"a":[}]})", {{"err", not_a_command}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    EXPECT_EQ(post_text(f, c.text), c.envelope);
  }
  EXPECT_EQ(f.notifier->shown,
            (std::vector<std::string>{"t\U0001F600/b\n\u4fe1", "x/y", "t2/b2", "t3/b3"}));
  std::ifstream written(home.path() / "Downloads" / "last.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "2");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Downloads" / "first.txt"));
  // A host command's arguments as deep as the limit still reach it.
  EXPECT_EQ(post_text(f, R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" +
                             deep(510) + "}}"),
            (json{{"ok", nullptr}}));
}

// A command's body reads its arguments by key, whatever the order of its list or of the text's
// keys; a key its list lacks (or holds with another kind) is the body's fault, never a page's.
TEST(PageBridge, ArgumentsAreReadByTheirKey) {
  using bridge::ArgKind;
  constexpr bridge::ArgSpec specs[] = {
      {"bytes", ArgKind::Bytes}, {"name", ArgKind::Text}, {"flag", ArgKind::OptionalBool}};
  auto args = bridge::decode_command_args("c", specs, R"({"name":"n","flag":true,"bytes":[1,2]})");
  ASSERT_TRUE(args.ok()) << args.error();
  ASSERT_TRUE(args->check().ok());
  EXPECT_EQ(args->text("name"), "n");
  EXPECT_EQ(args->bytes("bytes"), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(args->flag("flag"), true);
  EXPECT_THROW(args->text("bytes"), std::logic_error);
  EXPECT_THROW(args->text("title"), std::logic_error);
}

// The bridge script sends a file's content as the bytes themselves after the call's text and a NUL
// byte, with `@` in the array's place; they decode to what the array would, and nothing else
// takes that form.
TEST(PageBridge, AttachedBytesDecodeAsTheArrayWould) {
  AppFixture f;
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("USERPROFILE");
  const std::string not_a_command = "the call is not a command";
  const std::string content("a\0b\xff\n\x80\xc3", 7);
  // Each byte as the character of that code in UTF-8.
  const auto frame = [](std::string text, std::string_view bytes) {
    text += '\0';
    for (const unsigned char b : bytes) {
      if (b < 0x80) {
        text += static_cast<char>(b);
      } else {
        text += static_cast<char>(0xC0 | (b >> 6));
        text += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return text;
  };
  const std::string call = R"({"cmd":"save_download","args":{"bytes":@,"defaultName":"x.bin"}})";
  struct Case {
    std::string text;
    json envelope;
  };
  const auto file = [&](const char* name) { return (home.path() / "Downloads" / name).string(); };
  const std::vector<Case> cases = {
      {frame(R"({"cmd":"save_download","args":{"bytes":@,"defaultName":"a.bin"}})", content),
       {{"ok", file("a.bin")}}},
      {frame(R"({"cmd":"save_download","args":{"bytes":@ ,"defaultName":"e.bin"}})", ""),
       {{"ok", file("e.bin")}}},
      {frame(R"({"cmd":"save_download","args":{"bytes":@,"defaultName":5}})", content),
       {{"err",
         "invalid args `defaultName` for command `save_download`: invalid type: integer `5`, "
         "expected a string"}}},
      {frame(R"({"cmd":"save_download","args":{"bytes":@}})", content),
       {{"err",
         "invalid args `defaultName` for command `save_download`: command save_download missing "
         "required key defaultName"}}},
      // Only a file argument of a call that names its command first takes them, once.
      {frame(R"({"cmd":"save_download","args":{"defaultName":@,"bytes":[1]}})", content),
       {{"err", not_a_command}}},
      {frame(R"({"cmd":"save_download","args":{"bytes":@,"bytes":@,"defaultName":"x"}})", content),
       {{"err", not_a_command}}},
      // The arguments that count must hold them: a later value of the key, or later arguments,
      // leave the content unused.
      {frame(R"({"cmd":"save_download","args":{"bytes":@,"defaultName":"x","bytes":[1]}})",
             content),
       {{"err", not_a_command}}},
      {frame(R"({"cmd":"save_download","args":{"bytes":@,"defaultName":"x"},"args":{"bytes":[1]}})",
             content),
       {{"err", not_a_command}}},
      {frame(
           R"({"cmd":"save_download","args":{"bytes":[1],"defaultName":"x"},)"
           R"("args":{"bytes":@,"defaultName":"r.bin"},"cmd":"plugin:x|y","cmd":"save_download"})",
           content),
       {{"ok", file("r.bin")}}},
      {frame(R"({"cmd":"save_download","args":{"bytes":[1],"defaultName":"x"}})", content),
       {{"err", not_a_command}}},
      {frame(R"({"args":{"bytes":@,"defaultName":"x"},"cmd":"save_download"})", content),
       {{"err", not_a_command}}},
      {frame(R"({"cmd":"notify_user","args":{"title":"t","body":"b","bytes":@}})", content),
       {{"err", not_a_command}}},
      {frame(R"({"cmd":"plugin:event|emit","args":{"event":"e","bytes":@}})", content),
       {{"err", not_a_command}}},
      {R"({"cmd":"save_download","args":{"bytes":@,"defaultName":"x"}})", {{"err", not_a_command}}},
      // Characters past U+00FF, or text that is not UTF-8.
      {call + '\0' + "ab\xE2\x82\xAC", {{"err", not_a_command}}},
      {call + '\0' + "ab\xC3", {{"err", not_a_command}}},
      {call + '\0' + "\xBF", {{"err", not_a_command}}},
      {call + '\0' + "\xC0\x80", {{"err", not_a_command}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    EXPECT_EQ(post_text(f, c.text), c.envelope);
  }
  std::ifstream in(file("a.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_EQ(std::filesystem::file_size(file("e.bin")), 0u);
  std::ifstream replaced(file("r.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), content);
  EXPECT_FALSE(std::filesystem::exists(file("x")));
  EXPECT_TRUE(f.notifier->shown.empty());
}

TEST(PageBridge, ALargeExportArrivesByteForByte) {
  AppFixture f;
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("USERPROFILE");
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(3 << 20);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(rng());
  bytes[0] = 0;
  bytes[1] = 255;
  const json answer =
      post(f, kLocal, "save_download", {{"defaultName", "big.bin"}, {"bytes", bytes}});
  const auto file = home.path() / "Downloads" / "big.bin";
  ASSERT_EQ(answer, (json{{"ok", file.string()}}));
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(written == bytes);
}

}  // namespace
}  // namespace vz::test

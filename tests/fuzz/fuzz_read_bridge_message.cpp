// Input: a call as a page posts it through the bridge: the call's JSON text, optionally followed by
// a NUL byte and an exported file's content (the text then writes `@` for the file argument).
// The reader's answer is checked against the JSON library's reading of the same text: the same
// texts are refused, and an accepted call names the same command with the same arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_message.h"
#include "bridge/dispatcher.h"

namespace vz::bridge {

// The reader asks the dispatcher which arguments a name takes. The dispatcher's table, with the
// command bodies behind it, is not built here: these lists stand in for it, one of each kind.
std::optional<std::span<const ArgSpec>> command_arg_specs(std::string_view name) {
  static constexpr ArgSpec kNotify[] = {{"title", ArgKind::Text}, {"body", ArgKind::Text}};
  static constexpr ArgSpec kSave[] = {{"defaultName", ArgKind::Text}, {"bytes", ArgKind::Bytes}};
  static constexpr ArgSpec kPolicy[] = {{"refresh", ArgKind::OptionalBool}};
  if (name == "notify_user") return kNotify;
  if (name == "save_download" || name == "save_download_as") return kSave;
  if (name == "check_policy") return kPolicy;
  if (name == "get_os_info" || name == "get_backend_url" || name == "get_app_version" ||
      name == "check_for_update" || name == "download_update" ||
      name == "install_downloaded_update") {
    return std::span<const ArgSpec>();
  }
  return std::nullopt;
}

}  // namespace vz::bridge

namespace {

using nlohmann::json;
using vz::bridge::ArgKind;
using vz::bridge::ArgSpec;

[[noreturn]] void differ() {
  __builtin_trap();
}

// The library's reading of a call's text, with what last-key-wins hides: the "cmd" in force when
// the last "args" began, and how deeply that "args" nests (the call's own object counted).
struct Reading {
  json doc;
  json cmd_before_args;  // null when there was none (or it was not a text)
  std::size_t args_nesting = 1;
};

std::optional<Reading> read_with_library(const std::string& text) {
  Reading r;
  json current_cmd;
  std::string key;
  bool in_args = false;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      key = parsed.get<std::string>();
      in_args = key == "args";
      if (in_args) {
        r.cmd_before_args = current_cmd;
        r.args_nesting = 1;
      }
    } else if (depth == 1 && key == "cmd" &&
               (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                event == json::parse_event_t::array_end)) {
      current_cmd = parsed;
    }
    if (in_args &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      r.args_nesting = std::max(r.args_nesting, static_cast<std::size_t>(depth) + 1);
    }
    return true;
  };
  r.doc = json::parse(text, watch, false);
  if (r.doc.is_discarded()) return std::nullopt;
  if (!r.cmd_before_args.is_string()) r.cmd_before_args = nullptr;
  return r;
}

// Where `@` stands outside the text's strings; npos when it is not there exactly once.
std::size_t attachment_mark(std::string_view text) {
  std::size_t at = std::string_view::npos;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '@') {
      if (at != std::string_view::npos) return std::string_view::npos;
      at = i;
    }
  }
  return at;
}

// The content as byte values: UTF-8 whose characters are all U+0000 to U+00FF.
std::optional<std::vector<std::uint8_t>> content_bytes(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else {
      return std::nullopt;  // three bytes or more: past U+00FF
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (len == 2 && cp < 0x80) return std::nullopt;  // overlong
    if (cp > 0xFF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(cp));
    i += len;
  }
  return out;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + json(v.get<double>()).dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// One argument as the command's decoding takes it from the library's value.
struct Expected {
  bool given = false;
  std::string failure;  // the description, when ill-typed
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::optional<bool> flag;
};

Expected expect_arg(const ArgSpec& spec, const json& args) {
  Expected e;
  if (!args.is_object() || !args.contains(spec.key)) return e;
  const json& v = args[std::string(spec.key)];
  switch (spec.kind) {
    case ArgKind::Text:
      if (v.is_string()) {
        e.given = true;
        e.text = v.get<std::string>();
      } else {
        e.failure = "invalid type: " + describe(v) + ", expected a string";
      }
      break;
    case ArgKind::OptionalBool:
      if (v.is_boolean()) {
        e.given = true;
        e.flag = v.get<bool>();
      } else if (!v.is_null()) {
        e.failure = "invalid type: " + describe(v) + ", expected a boolean";
      }
      break;
    case ArgKind::Bytes:
      if (!v.is_array()) {
        e.failure = "invalid type: " + describe(v) + ", expected a sequence";
        break;
      }
      for (const json& el : v) {
        const bool integer = el.is_number_integer();
        if (integer && el.is_number_unsigned() && el.get<std::uint64_t>() <= 255) {
          e.bytes.push_back(static_cast<std::uint8_t>(el.get<std::uint64_t>()));
        } else if (integer && !el.is_number_unsigned() && el.get<std::int64_t>() == 0) {
          e.bytes.push_back(0);  // "-0"
        } else {
          e.failure =
              (integer ? "invalid value: " : "invalid type: ") + describe(el) + ", expected u8";
          e.bytes.clear();
          break;
        }
      }
      e.given = e.failure.empty();
      break;
  }
  return e;
}

// The arguments of an accepted call of the shell's commands, against the library's value.
void compare_args(const std::string& cmd, std::span<const ArgSpec> specs, const json& args,
                  vz::bridge::CommandArgs& got) {
  std::vector<Expected> want;
  std::string answer;
  for (const ArgSpec& spec : specs) {
    want.push_back(expect_arg(spec, args));
    const Expected& e = want.back();
    if (!answer.empty()) continue;
    const std::string key(spec.key);
    if (!e.failure.empty()) {
      answer = vz::bridge::invalid_args_text(cmd, key, e.failure);
    } else if (!e.given && spec.kind != ArgKind::OptionalBool) {
      answer = vz::bridge::invalid_args_text(cmd, key,
                                             "command " + cmd + " missing required key " + key);
    }
  }
  const auto status = got.check();
  if (status.ok() != answer.empty()) differ();
  if (!status.ok()) {
    if (status.error() != answer) differ();
    return;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    switch (specs[i].kind) {
      case ArgKind::Text:
        if (got.text(specs[i].key) != want[i].text) differ();
        break;
      case ArgKind::Bytes:
        if (got.bytes(specs[i].key) != want[i].bytes) differ();
        break;
      case ArgKind::OptionalBool:
        if (got.flag(specs[i].key) != want[i].flag) differ();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto got = vz::bridge::read_bridge_message(frame);

  const std::size_t nul = frame.find('\0');
  std::string text(frame.substr(0, nul));
  const bool has_content = nul != std::string_view::npos;

  // What the library says. The content form is JSON once `@` stands for the array of the
  // content's byte values: where it stands is found by reading the text with 0 and with 1 there.
  std::optional<Reading> lib;
  std::optional<std::vector<std::uint8_t>> content;
  bool content_in_place = false;
  if (!has_content) {
    lib = read_with_library(text);
  } else if (const std::size_t at = attachment_mark(text); at != std::string_view::npos) {
    std::string one = text;
    text[at] = '0';
    one[at] = '1';
    lib = read_with_library(text);
    const auto lib1 = read_with_library(one);
    if (lib && lib1 && lib->doc.is_object() && lib->doc.contains("args") &&
        lib->doc["args"].is_object() && lib->doc["args"].contains("bytes")) {
      // Plain integers both times: "@.0" reads as 0.0 and 1.0, which compare equal to them.
      const json& zero = lib->doc["args"]["bytes"];
      const json& one_read = lib1->doc["args"]["bytes"];
      content_in_place = zero.is_number_unsigned() && zero == json(0) &&
                         one_read.is_number_unsigned() && one_read == json(1);
    }
    content = content_bytes(frame.substr(nul + 1));
  }

  bool accept =
      lib && lib->doc.is_object() && lib->doc.contains("cmd") && lib->doc["cmd"].is_string();
  std::string cmd;
  std::optional<std::span<const ArgSpec>> specs;
  if (accept) {
    cmd = lib->doc["cmd"].get<std::string>();
    specs = vz::bridge::command_arg_specs(cmd);
  }
  if (accept && has_content) {
    // Only the file argument of the last "args", read for the command that counts, named
    // before them, takes the content.
    bool file_arg = false;
    if (specs) {
      for (const ArgSpec& s : *specs)
        file_arg = file_arg || (s.kind == ArgKind::Bytes && s.key == "bytes");
    }
    accept = file_arg && content_in_place && content && lib->cmd_before_args == json(cmd);
    if (accept) lib->doc["args"]["bytes"] = *content;
  }
  if (accept && !specs) {
    // Arguments handed on as text have a nesting limit.
    accept = lib->args_nesting <= vz::bridge::kMaxHandedOnNesting;
  }

  if (accept != got.has_value()) differ();
  if (!accept) return 0;
  if (got->cmd != cmd) differ();
  const json args = lib->doc.contains("args") ? lib->doc["args"] : json();
  if (specs) {
    compare_args(cmd, *specs, args, got->args);
  } else if (lib->doc.contains("args")) {
    const json handed_on = json::parse(got->args_text, nullptr, false);
    if (handed_on.is_discarded() || handed_on != args) differ();
  } else if (!got->args_text.empty()) {
    differ();
  }
  return 0;
}

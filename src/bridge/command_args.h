// Decoding of a command's JSON arguments straight into typed values, with the reply texts the
// pages see when an argument is missing or ill-typed. The argument object is read once, in the
// same pass that checks the call's text; the answer is still that of the first bad argument in
// the command table's order, whatever the order of the keys in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_scanner.h"
#include "util/result.h"

namespace vz::bridge {

enum class ArgKind {
  Text,          // a string
  Bytes,         // an array of integers 0 to 255
  OptionalBool,  // a boolean; absent or null is "not given"
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call, one slot per entry of its command's list.
class CommandArgs {
 public:
  CommandArgs() = default;
  CommandArgs(std::string_view command, std::span<const ArgSpec> specs);

  // Reads the call's argument value at `in`: any JSON value, of which only an object gives
  // arguments. A key given twice counts with its last value; keys of no argument are checked and
  // dropped. False when the text is unreadable (then `in` has failed).
  bool read(util::JsonScanner& in);

  // A file's content that came beside the text, each byte as a character of U+0000 to U+00FF in
  // UTF-8 (the page sends it as a string of those characters). The first argument of kind Bytes
  // written as `@` (not JSON, so no page's value is ever read as it) takes it, in place of an
  // array of the same values; read once at most, and any other character makes the text
  // unreadable. `attachment_read` tells whether the text wrote `@`, `attachment_taken` whether
  // the argument still holds the content once the text is read (a later value of the same key
  // replaces it).
  void attach(std::string_view latin1_utf8) {
    attachment_ = latin1_utf8;
    attached_ = true;
  }
  bool attachment_read() const { return attachment_read_; }
  bool attachment_taken() const;

  // Ok when every argument is given and well-typed; otherwise the answer of the first, in the
  // command's order, that is not.
  util::Status check() const;

  // The values, by their key in the command's list (only after `check` passed), so a command's
  // body does not depend on the order of its list. A key the list does not hold with that kind is
  // a fault of the body: std::logic_error.
  std::string& text(std::string_view key) { return slots_[index(key, ArgKind::Text)].text; }
  std::vector<std::uint8_t>& bytes(std::string_view key) {
    return slots_[index(key, ArgKind::Bytes)].bytes;
  }
  std::optional<bool> flag(std::string_view key) const {
    return slots_[index(key, ArgKind::OptionalBool)].flag;
  }

 private:
  struct Slot {
    enum class State { Missing, Given, Failed };
    State state = State::Missing;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> flag;
    bool attachment = false;  // `bytes` holds the attached content
    std::string failure;      // the reply text when Failed
  };
  std::size_t index(std::string_view key, ArgKind kind) const;
  bool read_slot(util::JsonScanner& in, std::size_t i);
  void set_failure(Slot& slot, std::string_view key, std::string_view description);

  std::string command_;
  std::span<const ArgSpec> specs_;
  std::vector<Slot> slots_;
  std::string_view attachment_;
  bool attached_ = false;
  bool attachment_read_ = false;
};

// Decodes an argument object given as JSON text on its own; an error when the text is unreadable.
util::Result<CommandArgs> decode_command_args(std::string_view command,
                                              std::span<const ArgSpec> specs,
                                              std::string_view args_json);

// "invalid args `key` for command `command`: description"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description);

}  // namespace vz::bridge

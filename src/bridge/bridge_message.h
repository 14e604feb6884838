// The text a page posts through the bridge, `{"cmd": name, "args": value}`, read in one pass: the
// name, and the arguments decoded straight into the typed values of the shell's command that it
// names. Nothing of the text is kept but what the command uses, so an exported file's content is
// held once, as bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_args.h"

namespace vz::bridge {

struct BridgeMessage {
  std::string cmd;
  // The text of the "args" member (a view into the message; empty when there is none), for the
  // host's own commands, whose arguments are plain JSON.
  std::string_view args_text;
  // Decoded when `cmd` is one of the shell's commands.
  CommandArgs args;
};

// The deepest nesting of arrays and objects, the call's own object included, of a call whose
// arguments are handed on as text: the host decodes them into a tree whose readers recurse. What
// the shell's commands do not read is checked at any depth.
inline constexpr std::size_t kMaxHandedOnNesting = 512;

// `frame` is the call's text, optionally followed by a NUL byte and the content of the command's
// file argument, which the text then writes as `@` in place of an array of byte values (the
// bridge script's form for an exported file: one character of U+0000 to U+00FF per byte, not 3.5
// characters of JSON each). A key given twice counts with its last value, at every level.
// nullopt when the text is not JSON, not an object, or has no text "cmd"; when arguments handed
// on nest too deeply; or when the content is not held, once the text is read, by the file
// argument of the "args" that count, read for the command that counts and named before them, or
// holds another character.
std::optional<BridgeMessage> read_bridge_message(std::string_view frame);

}  // namespace vz::bridge

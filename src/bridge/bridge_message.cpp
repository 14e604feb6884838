#include "bridge/bridge_message.h"

#include "bridge/dispatcher.h"

namespace vz::bridge {

std::optional<BridgeMessage> read_bridge_message(std::string_view frame) {
  // A NUL byte never occurs in JSON text: what follows the first one is a file's content.
  const std::size_t nul = frame.find('\0');
  const std::string_view text = frame.substr(0, nul);
  std::optional<std::string_view> attachment;
  if (nul != std::string_view::npos) attachment = frame.substr(nul + 1);
  util::JsonScanner in(text);
  BridgeMessage m;
  bool has_cmd = false;
  // The name that `m.args` was decoded for, when they are those of the last "args" so far: the
  // page writes "cmd" first, so they are decoded on the way; only a text that names another
  // command after its arguments is read twice.
  std::optional<std::string> decoded_for;
  // How deeply the last "args" nest, when they were only checked.
  std::size_t args_nesting = 0;
  // The content is offered to each decoding until one has written `@`: it is read once at most.
  bool attachment_read = false;
  if (!in.consume('{')) return std::nullopt;
  if (!in.consume('}')) {
    std::string key;
    for (;;) {
      if (!in.read_string(key) || !in.consume(':')) return std::nullopt;
      if (key == "cmd") {
        // The last "cmd" counts, as with every key given twice.
        has_cmd = in.peek() == '"';
        if (!(has_cmd ? in.read_string(m.cmd) : in.skip_value())) return std::nullopt;
      } else if (key == "args") {
        // The last "args" count: whatever an earlier one held is let go.
        decoded_for.reset();
        m.args = CommandArgs();
        args_nesting = 0;
        in.peek();
        const std::size_t start = in.offset();
        const auto specs = has_cmd ? command_arg_specs(m.cmd) : std::nullopt;
        if (specs) {
          m.args = CommandArgs(m.cmd, *specs);
          if (attachment && !attachment_read) m.args.attach(*attachment);
          if (!m.args.read(in)) return std::nullopt;
          attachment_read = attachment_read || m.args.attachment_read();
          decoded_for = m.cmd;
        } else if (!in.skip_value(&args_nesting)) {
          return std::nullopt;
        }
        m.args_text = text.substr(start, in.offset() - start);
      } else if (!in.skip_value()) {
        return std::nullopt;
      }
      if (in.consume(',')) continue;
      if (in.consume('}')) break;
      return std::nullopt;
    }
  }
  if (!in.at_end() || !has_cmd) return std::nullopt;
  if (attachment) {
    // The bridge script names the command first; attached bytes are for the arguments read on
    // the way, and for nothing else.
    if (decoded_for != m.cmd || !m.args.attachment_taken()) return std::nullopt;
    m.args_text = {};
    return m;
  }
  const auto specs = command_arg_specs(m.cmd);
  if (!specs) {
    // Handed on as text. Arguments decoded on the way for a command named before are checked
    // once more, for their depth alone.
    if (decoded_for) {
      util::JsonScanner again(m.args_text);
      if (!again.skip_value(&args_nesting)) return std::nullopt;
    }
    m.args = CommandArgs();
    if (args_nesting + 1 > kMaxHandedOnNesting) return std::nullopt;
    return m;
  }
  if (decoded_for != m.cmd) {
    auto args = decode_command_args(m.cmd, *specs, m.args_text.empty() ? "{}" : m.args_text);
    if (!args) return std::nullopt;
    m.args = std::move(*args);
  }
  return m;
}

}  // namespace vz::bridge

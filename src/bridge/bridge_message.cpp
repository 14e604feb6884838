#include "bridge/bridge_message.h"

#include "bridge/dispatcher.h"

namespace vz::bridge {

std::optional<BridgeMessage> read_bridge_message(std::string_view frame) {
  // A NUL byte never occurs in JSON text: what follows the first one is a file's content.
  const std::size_t nul = frame.find('\0');
  const std::string_view text = frame.substr(0, nul);
  std::optional<std::string_view> attachment;
  if (nul != std::string_view::npos) attachment = frame.substr(nul + 1);
  JsonScanner in(text);
  BridgeMessage m;
  bool has_cmd = false;
  // The name whose arguments `m.args` holds: the page writes "cmd" first, so they are decoded on
  // the way; only a text that names the command after its arguments is read twice.
  std::optional<std::string> decoded_for;
  if (!in.consume('{')) return std::nullopt;
  if (!in.consume('}')) {
    std::string key;
    for (;;) {
      if (!in.read_string(key) || !in.consume(':')) return std::nullopt;
      if (key == "cmd") {
        // The last "cmd" counts, as with every key given twice.
        has_cmd = in.peek() == '"';
        if (!(has_cmd ? in.read_string(m.cmd) : in.skip_value(1))) return std::nullopt;
      } else if (key == "args") {
        in.peek();
        const std::size_t start = in.offset();
        const auto specs = has_cmd ? command_arg_specs(m.cmd) : std::nullopt;
        if (specs) {
          m.args = CommandArgs(m.cmd, *specs);
          if (attachment) m.args.attach(*attachment);
          if (!m.args.read(in, 1)) return std::nullopt;
          decoded_for = m.cmd;
        } else if (!in.skip_value(1)) {
          return std::nullopt;
        }
        m.args_text = text.substr(start, in.offset() - start);
      } else if (!in.skip_value(1)) {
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
  if (const auto specs = command_arg_specs(m.cmd); specs && decoded_for != m.cmd) {
    auto args = decode_command_args(m.cmd, *specs, m.args_text.empty() ? "{}" : m.args_text);
    if (!args) return std::nullopt;
    m.args = std::move(*args);
  }
  return m;
}

}  // namespace vz::bridge

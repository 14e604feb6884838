/*
 * Decodes a call's argument object into one slot per entry of the command's argument list, in a
 * single scan. `read` clears every slot and then sends each key that matches the list to
 * `read_slot`; other keys are skipped but still scanned as JSON. A value of the wrong type does
 * not stop the scan: it marks its slot Failed with the reply text. `check` later reports the first
 * Failed or Missing slot in list order. A Bytes argument written as `@` takes the attached text,
 * decoded once from one-or-two-byte UTF-8 into bytes.
 */
#include "bridge/command_args.h"

#include <stdexcept>
#include <utility>

namespace vz::bridge {
namespace {

// Characters U+0000 to U+00FF in UTF-8, one byte each: one or two bytes of text per byte.
bool decode_latin1_utf8(std::string_view text, std::vector<std::uint8_t>& out) {
  // Reading as unsigned bytes keeps the masks and comparisons with 0x80 and 0xC2 on values 0 to
  // 255, whatever the signedness of char.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Sized exactly first (one byte per byte that does not continue a character, so the writes
  // below stay inside), so the content is never moved or held twice.
  std::size_t continuing = 0;
  // Example: "A" followed by C3 A9 is 3 bytes with 1 continuation byte, so the output is sized to
  // 2.
  for (const auto* q = p; q < end; ++q)
    continuing += (*q & 0xC0) == 0x80;
  out.resize(text.size() - continuing);
  std::uint8_t* o = out.data();
  while (p < end) {
    const unsigned c = *p++;
    // Two-byte forms are accepted only with lead C2 or C3, which cover U+0080 to U+00FF: C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    if (c < 0x80) {
      *o++ = static_cast<std::uint8_t>(c);
    } else if ((c == 0xC2 || c == 0xC3) && p < end && (*p & 0xC0) == 0x80) {
      *o++ = static_cast<std::uint8_t>(((c & 0x03) << 6) | (*p++ & 0x3F));
    } else {
      // A stray continuation byte, a lead byte other than C2 or C3, or a lead byte at the end
      // refuses the whole content; `out` may already be partly written.
      return false;
    }
  }
  return true;
}

}  // namespace

// Slot i always pairs with spec i. `specs_` only views the list, so the list must outlive this
// object.
CommandArgs::CommandArgs(std::string_view command, std::span<const ArgSpec> specs)
    : command_(command), specs_(specs), slots_(specs.size()) {}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

// Resetting the whole slot drops any text or bytes already read before the reply text that `check`
// returns is recorded.
void CommandArgs::set_failure(Slot& slot, std::string_view key, std::string_view description) {
  slot = Slot{};  // a refused array's content is not kept
  slot.state = Slot::State::Failed;
  slot.failure = invalid_args_text(command_, key, description);
}

// Matches on both key and kind, so asking for a listed key with another kind throws just as an
// absent key does.
std::size_t CommandArgs::index(std::string_view key, ArgKind kind) const {
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (specs_[i].key == key && specs_[i].kind == kind) return i;
  }
  throw std::logic_error("command " + command_ + " has no argument `" + std::string(key) +
                         "` of that kind");
}

// A later value of the same key resets its slot in `read_slot`, which clears the flag that this
// checks.
bool CommandArgs::attachment_taken() const {
  for (const auto& slot : slots_) {
    if (slot.attachment) return true;
  }
  return false;
}

bool CommandArgs::read(util::JsonScanner& in) {
  for (auto& slot : slots_)
    slot = Slot{};
  // A value that is not an object (array, number, null) is skipped whole and gives no arguments,
  // so `check` reports the first required key as missing.
  if (in.peek() != '{') return in.skip_value();
  in.consume('{');
  if (in.consume('}')) return true;
  std::string key;
  for (;;) {
    if (!in.read_string(key) || !in.consume(':')) return in.fail();
    std::size_t i = 0;
    // Matching is by key alone, unlike `index`, so a listed key of the wrong type still reaches
    // `read_slot` and becomes a typed failure.
    while (i < specs_.size() && specs_[i].key != key)
      ++i;
    // Only an unreadable text returns false here; an ill-typed value returns true with its slot
    // Failed, so the scan goes on.
    if (!(i < specs_.size() ? read_slot(in, i) : in.skip_value())) {
      return false;
    }
    if (in.consume(',')) continue;
    if (in.consume('}')) return true;
    return in.fail();
  }
}

bool CommandArgs::read_slot(util::JsonScanner& in, std::size_t i) {
  Slot& slot = slots_[i];
  // Clearing the slot again is what makes the last of duplicate keys count.
  slot = Slot{};
  const ArgSpec& spec = specs_[i];
  const char next = in.peek();
  std::string seen;
  switch (spec.kind) {
    case ArgKind::Text:
      if (next == '"') {
        if (!in.read_string(slot.text)) return false;
        slot.state = Slot::State::Given;
        return true;
      }
      // `describe_value` consumes the value while naming its type for the reply text.
      if (!in.describe_value(seen)) return false;
      set_failure(slot, spec.key, "invalid type: " + seen + ", expected a string");
      return true;
    case ArgKind::OptionalBool:
      // A null leaves the slot Missing, which `check` accepts only for OptionalBool.
      if (next == 't' || next == 'f' || next == 'n') {
        if (!in.describe_value(seen)) return false;
        if (next != 'n') {
          slot.flag = next == 't';
          slot.state = Slot::State::Given;
        }
        return true;
      }
      if (!in.describe_value(seen)) return false;
      set_failure(slot, spec.key, "invalid type: " + seen + ", expected a boolean");
      return true;
    case ArgKind::Bytes: {
      if (next == '@') {
        // `@` is accepted only after `attach` and only once per text, even when its earlier value
        // was replaced; otherwise the whole text fails.
        if (!attached_ || attachment_read_) return in.fail();
        in.consume('@');
        attachment_read_ = true;
        if (!decode_latin1_utf8(attachment_, slot.bytes)) {
          // Drops any partly decoded bytes before the scanner fails.
          slot = Slot{};
          return in.fail();
        }
        slot.state = Slot::State::Given;
        slot.attachment = true;
        return true;
      }
      if (next != '[') {
        if (!in.describe_value(seen)) return false;
        set_failure(slot, spec.key, "invalid type: " + seen + ", expected a sequence");
        return true;
      }
      util::JsonScanner::BadElement bad;
      if (!in.read_byte_array(slot.bytes, bad)) return false;
      if (bad.found) {
        // Example: 256 yields "invalid value", while a non-integer element such as "x" yields
        // "invalid type".
        set_failure(slot, spec.key,
                    (bad.out_of_range ? "invalid value: " : "invalid type: ") + bad.description +
                        ", expected u8");
      } else {
        slot.state = Slot::State::Given;
      }
      return true;
    }
  }
  return in.fail();
}

util::Status CommandArgs::check() const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.state == Slot::State::Failed) return util::err(slot.failure);
    // OptionalBool is the only kind that may stay Missing.
    if (slot.state == Slot::State::Missing && specs_[i].kind != ArgKind::OptionalBool) {
      const std::string key(specs_[i].key);
      return util::err(
          invalid_args_text(command_, key, "command " + command_ + " missing required key " + key));
    }
  }
  return {};
}

util::Result<CommandArgs> decode_command_args(std::string_view command,
                                              std::span<const ArgSpec> specs,
                                              std::string_view args_json) {
  CommandArgs args(command, specs);
  util::JsonScanner in(args_json);
  // `at_end` refuses trailing text after a readable value.
  if (!args.read(in) || !in.at_end()) return util::err("the arguments are not JSON");
  return args;
}

}  // namespace vz::bridge

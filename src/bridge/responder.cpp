/*
 * Turns values and error texts into JSON envelopes and passes exactly one to the reply function.
 * All copies of a Responder share one State, whose atomic flag lets only the first send through.
 */
#include "bridge/responder.h"

#include "util/text.h"

namespace vz::bridge {

std::string ok_envelope(const nlohmann::json& value) {
  // The replace handler puts a substitute in place of invalid UTF-8 instead of throwing during the
  // dump.
  return nlohmann::json{{"ok", value}}.dump(-1, ' ', false,
                                            nlohmann::json::error_handler_t::replace);
}

std::string ok_envelope(const nlohmann::ordered_json& value) {
  return nlohmann::ordered_json{{"ok", value}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string err_envelope(const std::string& text) {
  return nlohmann::json{{"err", util::utf8_lossy(text)}}.dump();
}

Responder::State::~State() {
  if (!done.load()) send(err_envelope("the command ended without an answer"));
}

void Responder::State::send(std::string envelope) {
  // exchange checks and claims the flag in one step, so two threads answering at once still send
  // only once.
  if (done.exchange(true)) return;
  if (reply) reply(std::move(envelope));
}

void Responder::ok(const nlohmann::json& value) const {
  if (state_) state_->send(ok_envelope(value));
}

void Responder::ok(const nlohmann::ordered_json& value) const {
  if (state_) state_->send(ok_envelope(value));
}

void Responder::error(const std::string& text) const {
  if (state_) state_->send(err_envelope(text));
}

}  // namespace vz::bridge

// The answer to one page call. It is given exactly once, from any thread: a value resolves the
// page's promise, an error text rejects it. A responder dropped without an answer rejects, so no
// call is ever left hanging.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_host.h"
#include "util/result.h"

namespace vz::bridge {

class Responder {
 public:
  Responder() = default;
  explicit Responder(platform::ReplyFn reply) : state_(std::make_shared<State>(std::move(reply))) {}

  void ok(const nlohmann::json& value) const;
  // For replies whose member order is part of their form (records written in a fixed order).
  void ok(const nlohmann::ordered_json& value) const;
  void error(const std::string& text) const;
  // The value of either kind of JSON, or the error text.
  template <class Json>
  void answer(const util::Result<Json>& result) const {
    if (result) {
      ok(*result);
    } else {
      error(result.error());
    }
  }

 private:
  struct State {
    explicit State(platform::ReplyFn r) : reply(std::move(r)) {}
    ~State();
    void send(std::string envelope);
    platform::ReplyFn reply;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// {"ok": value} / {"err": text}: what the bridge script unpacks.
std::string ok_envelope(const nlohmann::json& value);
std::string ok_envelope(const nlohmann::ordered_json& value);
std::string err_envelope(const std::string& text);

}  // namespace vz::bridge

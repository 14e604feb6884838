// An application put together by the program start's own wiring, minus the window and the toolkit.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/asset_table.h"
#include "bridge/dispatcher.h"
#include "fakes.h"
#include "main/app.h"
#include "main/compose.h"
#include "platform/child_launcher.h"
#include "platform/process_table.h"

namespace vz::test {

struct AppFixture {
  std::unique_ptr<app::GeneratedContext> context;
  app::App app;
  FakeHost host;
  FakeNotifier* notifier = nullptr;
  FakeOpener* opener = nullptr;
  platform::HostCallbacks callbacks;  // what the window host would call

  AppFixture() {
    // Wired as the program start wires it, with stand-ins for the window and the desktop.
    auto o = std::make_unique<FakeOpener>();
    auto n = std::make_unique<FakeNotifier>();
    opener = o.get();
    notifier = n.get();
    app::Plugins fakes;
    fakes.opener = std::move(o);
    fakes.processes = platform::system_process_table();
    fakes.notifier = std::move(n);
    app::compose_app(app, std::move(fakes));
    callbacks = app::host_callbacks(app);
    context = std::make_unique<app::GeneratedContext>(
        app::build_generated_context(assets::embedded_table()));
    // Whatever the build's endpoints, these tests only ever ask a loopback port nobody serves.
    context->manifest_addresses = {"https://127.0.0.1:9/latest.json",
                                   "https://127.0.0.1:9/releases/download/updates/latest.json"};
    context->updater->endpoints = context->manifest_addresses;
    app.context = context.get();
    app.host = &host;
  }

  // The envelope the page receives, and whether the dispatcher took the call.
  struct Answer {
    bool handled = false;
    nlohmann::json envelope;
    std::string text;  // the envelope as sent
  };

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // The arguments travel as the page sends them: as JSON text, decoded on the way in.
    auto specs = bridge::command_arg_specs(name);
    auto decoded = bridge::decode_command_args(
        name, specs.value_or(std::span<const bridge::ArgSpec>()), args.dump());
    EXPECT_TRUE(decoded.ok()) << args.dump();
    bridge::Invocation inv{name, decoded.ok() ? std::move(*decoded) : bridge::CommandArgs(), "main",
                           bridge::Responder([promise](std::string e) { promise->set_value(e); })};
    Answer a;
    a.handled = bridge::dispatch_command(app::bridge_services(app), inv);
    if (!a.handled) return a;
    inv.responder = bridge::Responder();  // drop our copy: the answer comes from the body
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    a.text = future.get();
    a.envelope = nlohmann::json::parse(a.text);
    return a;
  }
};

}  // namespace vz::test

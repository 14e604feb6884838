// The application handle: what the program start puts together and every part of the shell
// reaches through — the fixed configuration, the shared state records, the async runtime, the
// window host and the platform services.
#pragma once

#include <memory>

#include "main/generated_context.h"
#include "main/state_registry.h"
#include "platform/runtime.h"

namespace vz::platform {
class WebHost;
class ProcessTable;
class ChildLauncher;
class SaveDialog;
class Notifier;
class UrlOpener;
}  // namespace vz::platform

namespace vz::app {

// The platform services the shell's plugins stand for, in their registration order.
struct Plugins {
  std::unique_ptr<platform::ChildLauncher> launcher;
  std::unique_ptr<platform::UrlOpener> opener;
  std::unique_ptr<platform::ProcessTable> processes;
  std::unique_ptr<platform::SaveDialog> dialog;
  std::unique_ptr<platform::Notifier> notifier;
};

struct App {
  const GeneratedContext* context = nullptr;
  StateRegistry states;
  rt::Runtime runtime;
  Plugins plugins;
  platform::WebHost* host = nullptr;  // set once the application is built
};

}  // namespace vz::app

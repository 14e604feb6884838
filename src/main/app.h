// The application handle: what the program start puts together and every part of the shell
// reaches through — the fixed configuration, the shared state records, the async runtime, the
// window host and the platform services.
#pragma once

#include <memory>
#include <thread>

#include "main/generated_context.h"
#include "main/state_registry.h"
#include "platform/thread.h"
#include "rt/runtime.h"
#include "sidecar/failed_start.h"

namespace vz::platform {
class WebHost;
class ProcessTable;
class ChildLauncher;
class SaveDialog;
class Notifier;
class UrlOpener;
class SingleInstance;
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

// The program start makes one App and never drops it: the exit sequence ends the process with
// the App in place. The order of the members is the order in which a dropped App would let go of
// them, last first: the threads before the runtime, the runtime's tasks before what they use.
struct App {
  const GeneratedContext* context = nullptr;
  StateRegistry states;
  Plugins plugins;
  platform::WebHost* host = nullptr;             // set once the application is built
  platform::SingleInstance* instance = nullptr;  // the guard, when this process holds it
  // Its threads carry their pool's name, for the system's tools.
  rt::Runtime runtime{platform::name_this_thread};
  // Written by the backend start thread below, read by the page bridge on the main thread.
  sidecar::FailedStart failed_start;
  // The backend start thread, which uses the runtime, the plugins and the state above. As the App
  // is never dropped, nothing waits for a start under way; the process ends around it.
  std::jthread backend_start;
};

}  // namespace vz::app

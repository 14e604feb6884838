// What the bridge reaches of the application: the fixed configuration it answers from, the shared
// state records the shell's commands work on, and the platform services. The program start fills
// it from the application it built (main/compose.h); everything it points at lives until the
// process ends, so a task may keep a copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/updater_config.h"

namespace vz::platform {
class WebHost;
class Notifier;
class SaveDialog;
class UrlOpener;
}  // namespace vz::platform
namespace vz::rt {
class Runtime;
}
namespace vz::sidecar {
struct BackendState;
class FailedStart;
}  // namespace vz::sidecar
namespace vz::policy {
struct PolicyState;
}
namespace vz::update {
struct PendingUpdate;
struct DownloadInFlight;
}  // namespace vz::update

namespace vz::bridge {

struct AccessList;

struct Services {
  // The configuration.
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  const update::UpdaterSettings* updater = nullptr;
  const std::vector<std::string>* manifest_addresses = nullptr;
  const AccessList* access = nullptr;

  // The shared state records; null for one that is not registered.
  sidecar::BackendState* backend = nullptr;
  update::PendingUpdate* pending_update = nullptr;
  update::DownloadInFlight* download_in_flight = nullptr;
  policy::PolicyState* policy = nullptr;
  // The text of a backend start that failed, for a page that listens for it late.
  const sidecar::FailedStart* failed_start = nullptr;

  // The platform services.
  rt::Runtime* runtime = nullptr;
  platform::WebHost* host = nullptr;
  platform::Notifier* notifier = nullptr;
  platform::SaveDialog* dialog = nullptr;
  platform::UrlOpener* opener = nullptr;

  // Asks the application to exit, as the host's exit request does. Any thread.
  std::function<void()> request_exit;

  // Test builds only: the commands that let the end-to-end tests hold an answer as long as a slow
  // download would. A release build answers them as any unknown command.
  bool test_commands = false;
};

}  // namespace vz::bridge

/*
 * Builds the updater that the update commands use, with the download target, the shell's signature
 * check and any extra CA file taken from the environment.
 */
#include "commands/update_env.h"

#include "parallel_dl/target_key.h"
#include "policy/signature.h"

namespace vz::commands {

util::Result<update::Updater> make_updater(const UpdateEnv& env) {
  update::UpdaterSetup setup;
  setup.target = std::string(parallel_dl::kTargetKey);
  // The updater checks each download with this callback, which passes straight through to the
  // shell's own signature check.
  setup.verify = [](std::span<const std::uint8_t> data, std::string_view signature,
                    std::string_view key) {
    return policy::verify_signature(data, signature, key);
  };
  setup.extra_ca_file = env.extra_ca_file;
  return update::build_updater(env.updater, env.app_version, std::move(setup));
}

}  // namespace vz::commands

/*
 * Builds an updater from the environment, adding this build's target key, signature check and CA
 * file; build_updater validates everything.
 */
#include "update/update_env.h"

#include "parallel_dl/target_key.h"

namespace vz::update {

util::Result<Updater> make_updater(const UpdateEnv& env) {
  UpdaterSetup setup;
  setup.target = std::string(parallel_dl::kTargetKey);
  setup.verify = env.verify;
  setup.extra_ca_file = env.extra_ca_file;
  return build_updater(env.updater, env.app_version, std::move(setup));
}

}  // namespace vz::update

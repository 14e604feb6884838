/*
 * Lets a package through to installation only if the update key's signature matches exactly its
 * downloaded bytes.
 */
#include "commands/verify_update_package.h"

#include "policy/signature.h"

namespace vz::commands {

util::Status verify_update_package(const update::UpdaterSettings& settings,
                                   const update::Release& release, std::string_view package) {
  // Without settings there is no key to check against, so it refuses before any check.
  if (!settings) return util::err("updater 配置缺公钥（pubkey），无法验签，拒绝安装更新");
  // Every failed check gives this same refusal text.
  if (!policy::verify_signature(package, release.signature, settings->pubkey))
    return util::err("更新包验签失败：签名与下载内容不匹配，已拒绝安装，请重新下载");
  return {};
}

}  // namespace vz::commands

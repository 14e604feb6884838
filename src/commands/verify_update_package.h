// The signature gate of the installation: a package reaches the installer only with a valid
// signature of the configured update key over exactly its bytes.
#pragma once

#include <string_view>

#include "update/release.h"
#include "update/updater_config.h"
#include "util/result.h"

namespace vz::commands {

// Takes the key from the updater settings. Refuses with
// "updater 配置缺公钥（pubkey），无法验签，拒绝安装更新" when they are incomplete (whatever is
// missing), and with "更新包验签失败：签名与下载内容不匹配，已拒绝安装，请重新下载" for every
// failed check (an empty or undecodable key, a malformed signature, another key, other bytes).
util::Status verify_update_package(const update::UpdaterSettings& settings,
                                   const update::Release& release, std::string_view package);

}  // namespace vz::commands

/*
 * Fetches the newest release's package into PendingUpdate. The in_flight flag is claimed so that
 * only one download runs. The check, the manifest re-read and the transfers all happen outside the
 * package lock, which is taken only twice: once to answer a package already waiting, and once to
 * store the result.
 */
#include "update/update_download.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "parallel_dl/parallel_download.h"
#include "parallel_dl/target_key.h"
#include "rt/runtime.h"
#include "update/download_in_flight.h"
#include "update/manifest_entry.h"
#include "update/release_check.h"
#include "util/log.h"

namespace vz::update {
namespace {

constexpr unsigned kSegments = 4;

// The updater component's own download, up to three tries; the last failure's text unchanged.
util::Result<std::string> fallback_download(const Updater& updater, const Release& release) {
  std::string last_error;
  // Tries 1 and 2 first wait 2 s and 4 s. Every download_package error is retried alike, a
  // signature mismatch included.
  for (int tries = 0; tries < 3; ++tries) {
    if (tries > 0) rt::this_task::sleep_for(std::chrono::seconds(2 * tries));
    auto bytes = download_package(updater, release);
    if (bytes) return bytes;
    last_error = bytes.error();
  }
  return util::err(std::move(last_error));
}

}  // namespace

util::Result<UpdateStatus> perform_update_download(PendingUpdate& pending,
                                                   DownloadInFlight& in_flight,
                                                   const UpdateEnv& env) {
  {
    // This lock's scope ends before the flag is claimed, so a waiting package is answered without
    // touching in_flight.
    auto package = pending.package.lock();
    if (package.poisoned()) return util::err("lock poisoned");
    if (*package) {
      const auto& release = (*package)->release;
      return UpdateStatus{release.version, release.notes, true, false};
    }
  }

  bool expected = false;
  // Only one caller can swap active from false to true; any other gets the running download's
  // status instead.
  if (!in_flight.active.compare_exchange_strong(expected, true)) return in_flight_status(in_flight);
  // InFlightGuard holds the claim for the rest of the call, so every return below passes through
  // it.
  const InFlightGuard hold(in_flight);

  // A failure of obtaining the updater answers its display text unchanged.
  auto updater = make_updater(env);
  if (!updater) return util::err(updater.error());

  auto checked = check_release_with_retries(*updater);
  if (!checked) return util::err(checked.error());
  // A check that finds nothing newer succeeds, but here it is an error: there is nothing to
  // download.
  if (!*checked) return util::err("没有可用更新");
  Release release = std::move(**checked);
  // The version is recorded right after the check, before any transfer starts.
  set_in_flight_version(in_flight, release.version);

  std::optional<std::string> bytes;
  const auto entry =
      fetch_platform_url(parallel_dl::kTargetKey, env.manifest_urls, {env.extra_ca_file});
  if (!entry) {
    util::log_err("updater", "未取到平台下载 URL（回退单线程）");
  } else {
    // The re-read URL would be stored with the checked release's signature, so differing versions
    // end the call with no fallback.
    if (entry->version != release.version) {
      util::log_err("updater",
                    "清单版本不一致: check=" + release.version + " / manifest=" + entry->version);
      return util::err("更新清单版本不一致（检查到 v" + release.version + "，下载源为 v" +
                       entry->version + "），可能恰逢新版本发布切换，请稍后重试");
    }
    auto own =
        parallel_dl::parallel_download(*env.runtime, entry->url, kSegments, {env.extra_ca_file});
    if (own) {
      util::log_err("updater", "并行下载完成: " + std::to_string(own->bytes.size()) + " bytes / " +
                                   std::to_string(own->segments) + " 段 / " +
                                   std::to_string(own->elapsed_ms) + "ms");
      // bytes is set only here. A missing entry or a failed ranged download leaves it empty, which
      // selects the fallback.
      bytes = std::move(own->bytes);
    } else {
      util::log_err("updater", "并行下载失败（回退单线程）: " + own.error());
    }
  }
  if (!bytes) {
    auto fetched = fallback_download(*updater, release);
    if (!fetched) return util::err(fetched.error());
    bytes = std::move(*fetched);
  }

  // Built before the store below, because release is moved into the package there.
  UpdateStatus status{release.version, release.notes, true, false};
  {
    auto package = pending.package.lock();
    if (package.poisoned()) return util::err("lock poisoned");
    *package = PendingPackage{std::move(release), std::move(*bytes)};
  }
  return status;  // the hold goes after the package lock has been let go
}

}  // namespace vz::update

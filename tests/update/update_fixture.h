// Shared ground of the self-update tests: release hosts over TLS on 127.0.0.1 with the test CA,
// manifests and packages signed at test time by the real minisign tool, and the UpdateEnv the
// commands are given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy/policy_check.h"
#include "policy/signature.h"
#include "rt/runtime.h"
#include "tests/support/http_server.h"
#include "tests/support/release_site.h"
#include "update/update_env.h"
#include "update/update_state.h"

namespace vz::update_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Request;
using test::Response;

inline const std::string kKeyDir = test::trusted_key_dir();  // the key the test build trusts
inline const std::string kOtherKeyDir = VZ_OTHER_KEY_DIR;    // throw-away keys a.key / b.key
inline constexpr const char* kTarget = "linux-x86_64";

using test::base64;
using test::read_file;
using test::write_file;

// Poisons a guarded record the way the shell's records get poisoned: its holder leaves by an
// exception.
template <class G>
void poison(G& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

using Site = test::ReleaseSite;

class UpdateTest : public test::ReleaseHostsTest<> {
 protected:
  // Base64 of the .minisig file that `minisign -S` makes for `bytes` with `key`.
  std::string sign(const std::string& bytes, const std::string& key = kKeyDir + "/e2e.key") {
    return base64(minisig(bytes, key));
  }

  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature,
                              std::optional<std::string> notes = std::nullopt,
                              const std::string& target = kTarget) {
    nlohmann::json m = {{"version", version},
                        {"pub_date", "2026-03-01T08:00:00Z"},
                        {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}};
    if (notes) m["notes"] = *notes;
    return m.dump();
  }

  // A host that serves one release, its manifest and its package; the package's signature.
  std::string publish(Site& site, const std::string& version, const std::string& package,
                      std::optional<std::string> notes = "修复若干问题") {
    const std::string signature = sign(package);
    site.put("/pkg.bin", Response::with_status(200, package));
    site.put("/latest.json", Response::with_status(200, manifest(version, site.url("/pkg.bin"),
                                                                 signature, std::move(notes))));
    return signature;
  }

  update::UpdateEnv env(std::vector<std::string> endpoints,
                        std::optional<std::vector<std::string>> manifest_urls = std::nullopt) {
    update::UpdateEnv e;
    e.updater = settings(
        {{"endpoints", endpoints}, {"pubkey", pubkey_}, {"windows", {{"installMode", "passive"}}}});
    e.app_version = "0.2.19";
    e.manifest_urls = manifest_urls.value_or(endpoints);
    e.extra_ca_file = pki_.ca_cert;
    e.runtime = &runtime_;
    e.verify = [](std::span<const std::uint8_t> data, std::string_view signature,
                  std::string_view key) { return policy::verify_signature(data, signature, key); };
    return e;
  }

  // The updater settings of a configuration whose updater section is `section`.
  static update::UpdaterSettings settings(nlohmann::json section) {
    return policy::read_updater_config({{"updater", std::move(section)}});
  }

  // An address where nobody listens any more.
  static std::string dead_url(const std::string& path = "/latest.json") {
    return test::dead_url(path);
  }

  rt::Runtime runtime_;
  int signed_ = 0;
};

}  // namespace vz::update_test

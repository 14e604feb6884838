#include "policy/policy_check.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "net/http_client.h"
#include "platform/paths.h"
#include "policy/policy_eval.h"
#include "policy/signature.h"
#include "util/log.h"
#include "util/text.h"

namespace vz::policy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPoisoned = "policy verdict lock poisoned";
// A body past its cap is a failed read of that address. A real document is a few hundred bytes;
// either form of a minisign signature is under 400.
constexpr std::uint64_t kDocumentMaxBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kSignatureMaxBytes = std::uint64_t{4} << 10;
// The cache holds one document and one signature as fetched, each byte escaped into at most six.
constexpr std::size_t kCacheMaxBytes = 6 * (kDocumentMaxBytes + kSignatureMaxBytes) + 64;

struct SignedPair {
  std::string document;
  std::string signature;
};

// Asks each address once, in order: the document, then its signature whatever the document's
// status, and takes the first pair with two 2xx answers and two UTF-8 bodies.
std::optional<SignedPair> fetch_signed_pair(net::HttpClient& client,
                                            const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto doc = client.get(url, {}, kDocumentMaxBytes);
    if (!doc) continue;
    auto sig = client.get(url + ".sig", {}, kSignatureMaxBytes);
    if (!sig) continue;
    const auto ok = [](int s) { return s >= 200 && s <= 299; };
    if (!ok(doc->status()) || !ok(sig->status())) continue;
    auto doc_body = doc->read_body();
    if (!doc_body) continue;
    auto sig_body = sig->read_body();
    if (!sig_body) continue;
    if (!util::is_valid_utf8(*doc_body) || !util::is_valid_utf8(*sig_body)) continue;
    return SignedPair{std::move(*doc_body), std::move(*sig_body)};
  }
  return std::nullopt;
}

// Replaces the cache file whole. The folder is not created here: until the application data folder
// exists the write fails, and that is ignored like every other write failure. Only a regular file
// is the cache, read or written: whatever else stands at its name (a FIFO, a link to a device) is
// never waited on and counts as no cache.
void write_cache(const std::optional<std::filesystem::path>& path, const SignedPair& pair) {
  if (!path) return;
  const std::string text = serialize_policy_cache({utc_now_text(), pair.document, pair.signature});
  (void)platform::write_regular_file(*path, text);
}

std::optional<PolicyVerdict> verdict_from_cache(const PolicyCheckEnv& env,
                                                const std::string& pubkey) {
  if (!env.cache_path) return std::nullopt;
  const auto text =
      platform::read_regular_file(*env.cache_path, kCacheMaxBytes, platform::Links::Refuse);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto cache = read_policy_cache(*text);
  if (!cache) return std::nullopt;
  if (!verify_signature(std::string_view(cache->payload), cache->sig, pubkey)) return std::nullopt;
  auto doc = read_policy_doc(cache->payload);
  if (!doc) return std::nullopt;
  // The cache's age is never considered: cached_at is not read.
  return evaluate_policy(env.app_version, *doc, "cache");
}

PolicyVerdict run_check(const PolicyCheckEnv& env) {
  const auto& config = env.updater;
  if (!config) {
    util::log_err("policy", "updater config incomplete, allowing (fail-open)");
    return allow_verdict(env.app_version, PolicyDoc{}, "none");
  }

  std::optional<SignedPair> pair;
  {
    net::HttpClientOptions options;
    options.connect_timeout = 5s;
    options.total_timeout = 8s;
    options.extra_ca_file = env.extra_ca_file;
    auto client = net::build_http_client(options);
    if (client) pair = fetch_signed_pair(*client, policy_urls(config->endpoints));
  }  // the client is released when the walk ends

  if (pair) {
    if (!verify_signature(std::string_view(pair->document), pair->signature, config->pubkey)) {
      util::log_err("policy", "fetched policy failed signature check, falling back to cache");
    } else if (auto doc = read_policy_doc(pair->document)) {
      write_cache(env.cache_path, *pair);
      auto verdict = evaluate_policy(env.app_version, *doc, "network");
      log_policy_verdict(verdict);
      return verdict;
    }
  }

  if (auto verdict = verdict_from_cache(env, config->pubkey)) {
    log_policy_verdict(*verdict);
    return std::move(*verdict);
  }
  util::log_err("policy", "no usable policy (offline & no cache), allowing (fail-open)");
  return allow_verdict(env.app_version, PolicyDoc{}, "none");
}

}  // namespace

std::vector<std::string> string_endpoints(const nlohmann::json& endpoints_array) {
  std::vector<std::string> out;
  if (!endpoints_array.is_array()) return out;
  for (const auto& item : endpoints_array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

update::UpdaterSettings read_updater_config(const nlohmann::json& plugin_settings) {
  if (!plugin_settings.is_object()) return update::no_updater_section();
  const auto updater = plugin_settings.find("updater");
  if (updater == plugin_settings.end() || !updater->is_object())
    return update::no_updater_section();
  update::UpdaterConfig config;
  if (const auto endpoints = updater->find("endpoints"); endpoints != updater->end())
    config.endpoints = string_endpoints(*endpoints);
  if (config.endpoints.empty()) return util::err("updater 配置缺少 endpoints");
  const auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string())
    return util::err("updater 配置缺公钥（pubkey）");
  config.pubkey = pubkey->get<std::string>();
  if (const auto windows = updater->find("windows");
      windows != updater->end() && windows->is_object()) {
    if (const auto mode = windows->find("installMode"); mode != windows->end()) {
      config.install_mode =
          mode->is_string() ? std::optional(mode->get<std::string>()) : std::nullopt;
    }
  }
  return config;
}

std::vector<std::string> policy_urls(const std::vector<std::string>& endpoints) {
  std::vector<std::string> urls;
  for (const auto& endpoint : endpoints) {
    const auto slash = endpoint.rfind('/');
    if (slash == std::string::npos) continue;
    urls.push_back(endpoint.substr(0, slash) + "/policy.json");
  }
  return urls;
}

std::optional<std::filesystem::path> policy_cache_path(std::string_view identifier) {
  auto dir = platform::app_data_dir(identifier);
  if (!dir) return std::nullopt;
  return *dir / "policy_cache.json";
}

void log_policy_verdict(const PolicyVerdict& verdict) {
  if (verdict.action == "allow")
    util::log_err("policy", "allow (source=" + verdict.source + ")");
  else
    util::log_err("policy", "" + verdict.action + " (source=" + verdict.source +
                                ", reason=" + verdict.reason + ")");
}

util::Result<PolicyVerdict> check_policy(bool refresh, PolicyState& state,
                                         const PolicyCheckEnv& env) {
  if (!refresh) {
    auto held = state.verdict.lock();
    if (held.poisoned()) return util::err(kPoisoned);
    if (*held) return PolicyVerdict(**held);
  }
  PolicyVerdict verdict = run_check(env);
  auto held = state.verdict.lock();
  if (held.poisoned()) return util::err(kPoisoned);
  *held = verdict;  // the state keeps a copy of its own; the caller gets this one
  return verdict;
}

}  // namespace vz::policy

/*
 * Implements the updater component. build_updater validates the settings and the running version
 * into an Updater, which nothing here modifies afterwards. check_release walks its endpoints
 * through ask_endpoint, which fetches one manifest, bounds and parses it, and validates it into a
 * Release. download_package fetches a package and checks its signature before returning the bytes,
 * and install_release passes a package on with the release's install mode. Each check and each
 * download builds its own HTTP client with the timeouts from updater.h.
 */
#include "update/updater.h"

#include <utility>

#include "platform/installer.h"
#include "rt/runtime.h"
#include "update/release_manifest.h"

namespace vz::update {
namespace {

using Json = nlohmann::json;

// Any 2xx status counts, e.g. 204.
bool success(int status) {
  return status >= 200 && status <= 299;
}

// An optional text member: absent and null are none; any other type makes the manifest unusable.
util::Result<std::optional<std::string>> optional_text(const Json& manifest, const char* key,
                                                       const std::string& where) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return std::optional<std::string>{};
  // A number or an object here fails the whole endpoint instead of being ignored.
  if (!it->is_string()) return util::err(where + "清单的 " + key + " 不是文本");
  return std::optional<std::string>(it->get<std::string>());
}

// One endpoint: nothing when its release is not newer, the release when it is, an error text that
// names the endpoint otherwise.
util::Result<std::optional<Release>> ask_endpoint(const Updater& u, net::HttpClient& client,
                                                  const std::string& endpoint) {
  const std::string where = endpoint + ": ";
  constexpr const char* kUnreadable = "清单不是有效的 JSON";
  // The size limit goes to the request as well as to the parser below.
  auto response = client.get(endpoint, {}, kManifestMaxBytes);
  if (!response) return util::err(where + "请求失败: " + response.error());
  if (!success(response->status()))
    return util::err(where + "HTTP " + net::status_text(response->status()));
  // A manifest past its size or nesting limit is unreadable, like one that is not JSON.
  if (response->oversize_length()) return util::err(where + kUnreadable);
  auto body = response->read_body();
  if (!body) return util::err(where + "读取失败: " + body.error());
  const auto read = parse_release_manifest(*body);
  if (!read) return util::err(where + kUnreadable);
  const Json& manifest = *read;
  // An array or a text that parses is refused with its own message, because the lookups below need
  // an object.
  if (!manifest.is_object()) return util::err(where + "清单不是 JSON 对象");

  const std::string* version = manifest_version(manifest);
  if (!version) return util::err(where + "清单缺少 version");
  const std::string& version_text = *version;
  const auto parsed = parse_semantic_version(version_text);
  if (!parsed) return util::err(where + "清单版本号无效: " + version_text);
  // Equal or older returns an empty success, which ends check_release's walk. E.g. running 1.2.3
  // against a manifest 1.2.3-rc.1 compares -1, so there is no update.
  if (compare_semantic_versions(*parsed, u.running) <= 0) return std::optional<Release>{};

  // The optional texts are checked only once the version is newer, so a non-newer manifest with a
  // malformed notes still means no update.
  auto notes = optional_text(manifest, "notes", where);
  if (!notes) return util::err(notes.error());
  auto pub_date = optional_text(manifest, "pub_date", where);
  if (!pub_date) return util::err(pub_date.error());

  const auto target = manifest_target(manifest, u.setup.target);
  // Separates an absent or non-object platforms from a missing target entry, so each gets its own
  // error text.
  if (target.platforms_missing) return util::err(where + "清单缺少 platforms");
  if (!target.entry) return util::err(where + "清单没有 " + u.setup.target + " 平台");
  // url and signature must both be JSON strings; any other type reads as absent and fails the
  // endpoint.
  const std::string* url = manifest_text(*target.entry, "url");
  if (!url) return util::err(where + "清单的 " + u.setup.target + " 缺少 url");
  const std::string* signature = manifest_text(*target.entry, "signature");
  if (!signature) return util::err(where + "清单的 " + u.setup.target + " 缺少 signature");

  Release r;
  r.version = version_text;
  r.notes = std::move(*notes);
  r.pub_date = std::move(*pub_date);
  r.target = u.setup.target;
  r.url = *url;
  r.signature = *signature;
  // The release carries the install mode so that install_release needs nothing from the Updater.
  r.install_mode = u.install_mode;
  return std::optional<Release>(std::move(r));
}

}  // namespace

util::Result<Updater> build_updater(const UpdaterSettings& settings,
                                    std::string_view running_version, UpdaterSetup setup) {
  // The settings' own error text passes through unchanged, e.g. the missing-section text from
  // no_updater_section.
  if (!settings) return util::err(settings.error());
  Updater u;
  u.endpoints = settings->endpoints;
  // The checks run in this order, so a configuration with no endpoints and a bad installMode
  // reports the endpoints.
  if (u.endpoints.empty()) return util::err("updater 配置缺少 endpoints");
  // An empty pubkey is accepted here and reaches the signature check as it is.
  u.pubkey = settings->pubkey;
  if (!settings->install_mode) return util::err("updater 配置的 installMode 不是文本");
  u.install_mode = *settings->install_mode;
  const auto running = parse_semantic_version(running_version);
  if (!running) return util::err("当前版本号无效: " + std::string(running_version));
  u.running_version = std::string(running_version);
  u.running = *running;
  // `!setup.verify` tests for an empty std::function. The setup is checked only after the version.
  if (setup.target.empty() || !setup.verify) return util::err("updater 缺少目标平台或验签方法");
  u.setup = std::move(setup);
  return u;
}

util::Result<std::optional<Release>> check_release(const Updater& u) {
  net::HttpClientOptions options;
  // A manifest request has both a connect and a total limit, while a package download below gets
  // only a stall limit.
  options.connect_timeout = kManifestConnectLimit;
  options.total_timeout = kManifestRequestLimit;
  options.extra_ca_file = u.setup.extra_ca_file;
  auto client = net::build_http_client(options);
  if (!client) return util::err("构建更新清单 client 失败: " + client.error());

  std::string last_failure;
  for (const auto& endpoint : u.endpoints) {
    // Polled before each endpoint, so an aborted task unwinds instead of asking the next one.
    rt::this_task::check_cancelled();
    auto outcome = ask_endpoint(u, *client, endpoint);
    // Any success, "nothing newer" included, ends the walk; later endpoints are not asked.
    if (outcome) return outcome;
    last_failure = outcome.error();
  }
  // An empty endpoint list would return an empty error text here, but build_updater refuses such
  // lists.
  return util::err(std::move(last_failure));
}

util::Result<std::string> download_package(const Updater& u, const Release& release) {
  net::HttpClientOptions options;
  options.connect_timeout = kPackageConnectLimit;
  options.read_timeout = kPackageStallLimit;
  options.extra_ca_file = u.setup.extra_ca_file;
  auto client = net::build_http_client(options);
  if (!client) return util::err("构建更新包 client 失败: " + client.error());
  // The release names no size: the client's fixed limit bounds the package.
  auto response = client->get(release.url);
  if (!response) return util::err("下载更新包失败: " + response.error());
  if (!success(response->status()))
    return util::err("下载更新包失败: HTTP " + net::status_text(response->status()));
  auto body = response->read_body();
  if (!body) return util::err("读取更新包失败: " + body.error());
  // The body's chars are viewed as bytes for the signature check, without a copy.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(body->data()),
                                           body->size());
  // The signature comes from the manifest and the key from the configuration. When the check
  // fails, the bytes are dropped and never returned.
  if (!u.setup.verify(data, release.signature, u.pubkey))
    return util::err("更新包签名校验失败：签名与下载内容不匹配");
  return std::move(*body);
}

util::Status install_release(const Release& release, std::string_view package) {
  return platform::hand_off_to_installer(package, release.install_mode);
}

}  // namespace vz::update

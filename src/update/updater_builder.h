#pragma once
// The front of the updater engine: a builder gathers the settings of a check, the updater it
// builds asks the configured endpoints one after the other for the release manifest (at most
// 2 MiB) and answers with an Update when the published version is newer than the running one.

#include "base/error.h"
#include "base/semver.h"
#include "base/url.h"
#include "update/config.h"
#include "update/engine_client.h"
#include "update/error.h"
#include "update/remote_release.h"
#include "update/update.h"
#include "update/updater_state.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::platform {
class App;
}

namespace pelmora::updater {

// The most bytes a release manifest may hold.
inline constexpr std::size_t MANIFEST_LIMIT = 2'097'152;

// A found release's archive address and signature.
struct ReleaseUrls {
  Url url;
  std::string signature;
};

// The settings of a check, made once and read-only. Built by UpdaterBuilder::build.
struct Updater {
  HeaderPairs headers;
  config::Config config;
  std::string app_name;
  std::vector<Url> endpoints; // never empty
  std::filesystem::path extract_path;
  std::vector<std::string> installer_args;
  std::vector<std::string> current_exe_args;
  std::optional<Url> proxy;
  std::optional<std::string> target;
  std::optional<std::chrono::milliseconds> timeout; // the total limit of each manifest request
  RunOnMainThread run_on_main_thread;
  SemVer current_version;
  std::string arch; // "aarch64"
  VersionComparator version_comparator;
  BeforeExit on_before_exit;
  ConfigureClient configure_client;
  PrivilegedInstall privileged_install;
  bool no_proxy = false;

  // Asks each endpoint in order. A request that fails, a status outside 2xx or a manifest of the
  // wrong shape moves on to the next endpoint (the last such error is the check's error when none
  // gives a release; NoRelease when there was none); 204 answers no update at once; a manifest
  // over MANIFEST_LIMIT (announced or read: Io "updater metadata exceeds size limit"), a failed
  // body read (Request), text that is not JSON (Json) or an endpoint that does not make a URL
  // (BadUrl) ends the check. The platform lookup runs for every release read, newer or not.
  [[nodiscard]] UpdateResult<std::optional<Update>> check() const;

  // The platform lookup: with `target` set, that key alone; otherwise "darwin-<arch>-<installer>"
  // then "darwin-<arch>", the first with both a URL and a signature (FallbacksMissing with the
  // keys tried when none has them).
  [[nodiscard]] UpdateResult<ReleaseUrls> get_urls(const RemoteRelease& release,
                                                   std::string_view installer) const;
};

// Each setter takes the builder by value and gives it back.
class UpdaterBuilder {
public:
  // The initial values: no headers, no target, no endpoints of its own (the configuration's are
  // used), no proxy, no time limit, no comparator, no hooks.
  UpdaterBuilder(std::string app_name, SemVer current_version, config::Config config,
                 RunOnMainThread run_on_main_thread);

  // The name is checked first: Http "invalid HTTP header name", then Http "failed to parse header
  // value". The value replaces every earlier value of that name (names compared without case).
  UpdateResult<UpdaterBuilder> header(std::string_view name, std::string_view value) &&;
  UpdaterBuilder headers(HeaderPairs headers) &&;
  UpdaterBuilder target(std::string target) &&;
  UpdaterBuilder endpoints(std::vector<Url> endpoints) &&;
  UpdaterBuilder executable_path(std::filesystem::path path) &&;
  UpdaterBuilder proxy(Url proxy) &&;
  UpdaterBuilder no_proxy() &&;
  UpdaterBuilder timeout(std::chrono::milliseconds limit) &&;
  // Appends to the arguments carried.
  UpdaterBuilder current_exe_args(std::vector<std::string> args) &&;
  UpdaterBuilder version_comparator(VersionComparator comparator) &&;
  UpdaterBuilder on_before_exit(BeforeExit hook) &&;
  UpdaterBuilder configure_client(ConfigureClient configure) &&;
  UpdaterBuilder privileged_install(PrivilegedInstall install) &&;

  // NoEndpoints when no endpoint is left; Io when the running executable's path is unknown (and
  // none was given); NoExtractPath from extract_path_from_executable.
  UpdateResult<Updater> build() &&;

private:
  HeaderPairs headers_;
  std::string app_name_;
  config::Config config_;
  std::vector<std::string> installer_args_;
  std::vector<std::string> current_exe_args_;
  std::optional<std::filesystem::path> executable_path_;
  std::optional<std::string> target_;
  std::optional<std::vector<Url>> endpoints_;
  std::optional<Url> proxy_;
  std::optional<std::chrono::milliseconds> timeout_;
  RunOnMainThread run_on_main_thread_;
  SemVer current_version_;
  VersionComparator version_comparator_;
  BeforeExit on_before_exit_;
  ConfigureClient configure_client_;
  PrivilegedInstall privileged_install_;
  bool no_proxy_ = false;
};

// A builder for the running application, from the engine state registered at start (a missing
// state is fatal): its configuration, default headers, target and comparator; the application's
// name and version; the process's arguments; tasks posted to the application's main thread; a
// before-exit hook that runs the window layer's clean-up; the platform's privileged install.
UpdaterBuilder updater_builder(platform::App& app);

// The folder an installation replaces: the executable's folder, or the ".app" two levels above it
// when that folder's path holds "Contents/MacOS". NoExtractPath when a level is missing.
UpdateResult<std::filesystem::path> extract_path_from_executable(const std::filesystem::path& exe);

// Appends `chunk` when the buffer stays within `limit`; otherwise InvalidData "updater metadata
// exceeds size limit" and the buffer is left as it was.
Status append_bounded_update_metadata(std::string& buffer, std::string_view chunk,
                                      std::size_t limit);

// The request URL text of an endpoint: its serialisation with the placeholders replaced in both
// forms, percent-encoded (as a URL path holds them) and plain (as a query holds them). Only the
// version is encoded (bytes 0 to 31, 127, "+" and bytes of 128 and above).
std::string endpoint_request_text(const Url& endpoint, const SemVer& version,
                                  std::string_view target, std::string_view arch,
                                  std::string_view package);

} // namespace pelmora::updater

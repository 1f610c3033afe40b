#pragma once
// A newer release that a check found, with everything its download and installation need. A
// download never hands out bytes whose signature did not verify with the configured key.

#include "base/error.h"
#include "base/rfc3339.h"
#include "base/url.h"
#include "update/config.h"
#include "update/engine_client.h"
#include "update/error.h"
#include "update/updater_state.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::updater {

// A task for the application's main thread.
using MainThreadTask = std::move_only_function<void()>;
// Posts a task to the main thread and does not wait for it; the window layer's error when posting
// fails.
using RunOnMainThread = std::function<Status(MainThreadTask)>;
// A hook for the moment before the process exits to install.
using BeforeExit = std::function<void()>;
// The platform's privileged install of a release over a bundle that is not this user's to change:
// given the bundle, the release archive and its signature (Base64 of the minisign signature
// file), it installs with administrator rights, blocking until done; on failure the bundle is as
// it was, and the error's text says why.
using PrivilegedInstall = std::function<Status(
    const std::filesystem::path& bundle, std::string_view archive, std::string_view signature)>;

// What an installation unpacks at most: declared file bytes and members of one archive.
inline constexpr std::uint64_t INSTALL_BYTE_LIMIT = std::uint64_t{4} << 30;
inline constexpr std::uint64_t INSTALL_MEMBER_LIMIT = 200'000;

// Called for each chunk of the archive as it arrives: its length and the announced length, if any.
using OnChunk = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
// Called once when the body has ended, before the signature check.
using OnFinish = std::function<void()>;

struct Update {
  RunOnMainThread run_on_main_thread;
  config::Config config;
  BeforeExit on_before_exit;
  std::string app_name;
  std::string current_version;
  std::string target; // the platform word of the check: the updater's target, else "darwin"
  std::filesystem::path extract_path;
  std::string version;
  std::optional<DateTime> date;
  Url download_url;
  std::string signature; // Base64 of the minisign signature file of the archive
  std::optional<std::string> body;
  nlohmann::json raw_json; // the whole manifest
  // The download's total time limit; empty after a check (the download then has
  // DEFAULT_DOWNLOAD_LIMIT). A caller may set it before downloading.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<Url> proxy;
  bool no_proxy = false;
  HeaderPairs headers;
  std::vector<std::string> installer_args;
  std::vector<std::string> current_exe_args;
  ConfigureClient configure_client;
  PrivilegedInstall privileged_install; // none: a bundle that is not this user's is refused

  // Downloads the archive into memory and verifies its signature; the bytes on success. Sends the
  // update's headers (with "Accept: application/octet-stream" unless they name an Accept) to
  // `download_url`. `on_chunk` runs for every chunk before it is kept, `on_finish` once the body
  // has ended. Errors: HeaderName or HeaderValue for a header the rules refuse, before any
  // request; Request (client, request or body read: a body past the client settings'
  // max_body_bytes or past its announced length is refused as one); Transfer ("Download request
  // failed with status: 404 Not Found") for a status outside 2xx; verify_signature's errors.
  // The update is not changed; a download may be repeated.
  [[nodiscard]] UpdateResult<std::string> download(const OnChunk& on_chunk,
                                                   const OnFinish& on_finish) const;

  // Puts the release in `archive` (gzip-compressed tar whose members share one top folder, which is
  // dropped) in place of the bundle at `extract_path`, which must be an ".app" folder; anything
  // else is refused before anything is touched. The archive is held to the rules of
  // release_unpack.h. Hidden working folders an earlier install left beside the bundle are removed
  // first. Then, by who owns what:
  // - a bundle this user owns: the content is unpacked into a new folder beside it and swapped in
  //   with one exchange of names, so the bundle's path is never empty; the old bundle goes. Its
  //   folder must be this user's to change (one of this user's lacking the owner's write bit is
  //   made writable for the swap).
  // - run as root: the same, only where the bundle's folder and every folder above it are root's
  //   alone; the new bundle keeps the old one's owner and group.
  // - a bundle of another account: the platform's privileged install, and only where the bundle's
  //   folder and every folder above it are root's alone.
  // A bundle that fits none of these is not installed. A privileged install that did not happen,
  // and every refusal for lack of rights, is Io "Failed to move the new app into place"
  // (permission denied), its reason() saying why. Every failure is Io; the bundle is then as it
  // was. Blocks.
  [[nodiscard]] UpdateResult<void> install_inner(std::string_view archive) const;
};

} // namespace pelmora::updater

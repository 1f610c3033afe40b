/*
 * Turns a page's updater calls into engine calls and answers each with JSON. handle picks the
 * command by name and runs it on the task pool, where the command reads its arguments, does the
 * work and replies. The calls are linked by ids in the calling window's resource table: check
 * stores the found Update, download stores the archive bytes, and install needs both ids.
 * download_and_install starts from the check's id too, but keeps the bytes to itself. page_script
 * holds the JavaScript class that carries these ids between the calls.
 */
#include "update/updater_commands.h"

#include "base/task_pool.h"
#include "platform/resource_table.h"
#include "platform/window_shell.h"
#include "update/updater_builder.h"

#include <nlohmann/json.hpp>

namespace pelmora::updater::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::CommandCall;

void reject(const CommandCall& call, const error::Error& error) {
  (void)call.reply.reject(error.text());
}

// The optional "headers" argument: an array of [name, value] text pairs.
Result<std::optional<HeaderPairs>> header_pairs(const CommandCall& call) {
  // The result wraps an optional: a failed read is an error, while an absent argument gives an
  // empty optional. That differs from an empty array, which download_copy takes as "replace the
  // stored headers with none".
  auto value = call.optional_arg<json>("headers");
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<HeaderPairs>{};
  const auto bad = [&] {
    return Error(ErrorKind::InvalidInput, "argument \"headers\" of command \"" + call.full_name() +
                                              "\" must be an array of [name, value] pairs");
  };
  if (!(*value)->is_array()) return std::unexpected(bad());
  HeaderPairs pairs;
  for (const auto& pair : **value) {
    // The size is tested before the elements, since indexing a constant JSON array past its end is
    // undefined. ["Accept"] and ["Accept", 1] both fail here.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::unexpected(bad());
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return std::optional<HeaderPairs>(std::move(pairs));
}

std::shared_ptr<platform::ResourceTable> table_of(const CommandCall& call) {
  return call.window.resources();
}

// Finds the T stored under `rid` in the calling window's table. The shared pointer keeps the
// object alive while a command uses it, even if the page closes the id meanwhile. A missing table
// gives the invalid-resource message for that id.
template <class T>
UpdateResult<std::shared_ptr<T>> lookup(const CommandCall& call, std::uint32_t rid) {
  const auto table = table_of(call);
  if (!table)
    return std::unexpected(error::Error::framework(platform::invalid_resource(rid).message));
  auto found = table->get<T>(rid);
  if (!found) return std::unexpected(error::Error::framework(found.error().message));
  return std::move(*found);
}

// Steps 1 to 5 of a download: a copy of the stored update with the call's headers and limit,
// downloaded with its progress on the channel. The verified bytes, or the error.
UpdateResult<std::string> download_copy(const CommandCall& call, Update& copy) {
  auto rid = call.arg<std::uint32_t>("rid");
  auto channel = call.channel_arg("onEvent");
  auto headers = header_pairs(call);
  auto timeout = call.optional_arg<std::uint64_t>("timeout");
  // Reports the first failure in the order rid, onEvent, headers, timeout, so the dereferences
  // below are reached only when all four reads succeeded.
  for (const Error* error :
       {rid ? nullptr : &rid.error(), channel ? nullptr : &channel.error(),
        headers ? nullptr : &headers.error(), timeout ? nullptr : &timeout.error()})
    if (error) return std::unexpected(error::Error::framework(error->message));

  auto stored = lookup<Update>(call, *rid);
  if (!stored) return std::unexpected(stored.error());
  // Works on a copy so that this call's headers and limit do not change the stored update, which
  // later calls may use again.
  copy = **stored;
  // Given headers replace the whole stored set instead of being merged into it. The new list is
  // assigned only after every pair has passed both checks.
  if (*headers) {
    HeaderPairs replaced;
    for (auto& [name, value] : **headers) {
      if (!header_name_valid(name))
        return std::unexpected(error::Error::header_name("invalid HTTP header name"));
      if (!header_value_valid(value))
        return std::unexpected(error::Error::header_value("failed to parse header value"));
      replaced.emplace_back(std::move(name), std::move(value));
    }
    copy.headers = std::move(replaced);
  }
  // Without a timeout argument, a limit held by the stored update is dropped, not inherited. 30000
  // means 30 seconds.
  copy.timeout = *timeout ? std::optional(std::chrono::milliseconds(**timeout)) : std::nullopt;

  // "event" names the variant and comes first; "data" holds its fields.
  bool started = false;
  const platform::Channel events = *channel;
  // The first chunk sends "Started" before its own "Progress", so a download that reports no chunk
  // sends neither. An unknown total becomes a null contentLength. The callback refers to locals of
  // this function and must not be kept after it returns.
  const OnChunk on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      (void)events.send(ordered_json{
          {"event", "Started"},
          {"data", {{"contentLength", total ? ordered_json(*total) : ordered_json()}}}});
    }
    (void)events.send(ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  };
  const OnFinish on_finish = [&] { (void)events.send(ordered_json{{"event", "Finished"}}); };
  return copy.download(on_chunk, on_finish);
}

} // namespace

void check(CommandCall& call) {
  auto headers = header_pairs(call);
  auto timeout = call.optional_arg<std::uint64_t>("timeout");
  auto proxy = call.optional_arg<std::string>("proxy");
  auto target = call.optional_arg<std::string>("target");
  auto downgrades = call.optional_arg<bool>("allowDowngrades");
  for (const Error* error :
       {headers ? nullptr : &headers.error(), timeout ? nullptr : &timeout.error(),
        proxy ? nullptr : &proxy.error(), target ? nullptr : &target.error(),
        downgrades ? nullptr : &downgrades.error()})
    if (error) return (void)call.reply.reject(error->message);

  // updater_builder treats a missing engine state as fatal, so it is tested first and becomes an
  // ordinary rejected call.
  const auto app = call.window.app();
  if (!app || !app->state<UpdaterState>())
    return reject(call, error::Error::framework("the updater is not registered"));
  UpdaterBuilder builder = updater_builder(*app);
  if (*headers)
    for (const auto& [name, value] : **headers) {
      // header consumes the builder, so it must be moved back before the next round. Each pair
      // replaces earlier values of its name, default headers included: after "X-A: 1" and "x-a: 2"
      // only 2 is left.
      auto next = std::move(builder).header(name, value);
      if (!next) return reject(call, next.error());
      builder = std::move(*next);
    }
  if (*timeout) builder = std::move(builder).timeout(std::chrono::milliseconds(**timeout));
  if (*proxy) {
    auto url = Url::parse(**proxy);
    if (!url) return reject(call, error::Error::bad_url(url.error().message));
    builder = std::move(builder).proxy(std::move(*url));
  }
  if (*target) builder = std::move(builder).target(**target);
  // Accepts any version that differs from the running one: with 2.1.0 running, a published 2.0.0
  // is offered but 2.1.0 is not. When the option is false or absent, the builder's comparator
  // stays.
  if (downgrades->value_or(false))
    builder = std::move(builder).version_comparator(
        [](const SemVer& current, const RemoteRelease& release) {
          return !(release.version == current);
        });
  auto updater = std::move(builder).build();
  if (!updater) return reject(call, updater.error());
  auto found = updater->check();
  if (!found) return reject(call, found.error());
  if (!*found) return (void)call.reply.resolve(nullptr);

  // Ownership is shared with the table, so the fields can still be read for the reply after the
  // update has been added.
  auto update = std::make_shared<Update>(std::move(**found));
  const auto table = table_of(call);
  if (!table) return reject(call, error::Error::framework("the web view has gone"));
  const std::uint32_t rid = table->add(update);
  (void)call.reply.resolve(ordered_json{
      {"rid", rid},
      {"currentVersion", update->current_version},
      {"version", update->version},
      {"date", update->date ? ordered_json(update->date->to_string()) : ordered_json()},
      {"body", update->body ? ordered_json(*update->body) : ordered_json()},
      {"rawJson", update->raw_json}});
}

void download(CommandCall& call) {
  // This address is not requested: download_copy assigns the stored update over the whole object
  // before downloading, and if it fails earlier the copy goes unused.
  Update copy{.download_url = Url::parse("https://updates.pelmora.app/").value()};
  auto bytes = download_copy(call, copy);
  if (!bytes) return reject(call, bytes.error());
  // The table is fetched only after the download, as the window may have gone in the meantime; the
  // bytes are then dropped with the call.
  const auto table = table_of(call);
  if (!table) return reject(call, error::Error::framework("the web view has gone"));
  (void)call.reply.resolve(table->add(std::make_shared<DownloadedBytes>(std::move(*bytes))));
}

void install(CommandCall& call) {
  auto update_rid = call.arg<std::uint32_t>("updateRid");
  if (!update_rid) return (void)call.reply.reject(update_rid.error().message);
  auto bytes_rid = call.arg<std::uint32_t>("bytesRid");
  if (!bytes_rid) return (void)call.reply.reject(bytes_rid.error().message);
  auto update = lookup<Update>(call, *update_rid);
  if (!update) return reject(call, update.error());
  auto bytes = lookup<DownloadedBytes>(call, *bytes_rid);
  if (!bytes) return reject(call, bytes.error());
  auto installed = (*update)->install_inner((*bytes)->bytes);
  if (!installed) return reject(call, installed.error());
  // The bytes are released only after a successful install, so a failed one can be tried again
  // with the same id. The update's own id stays open. A vanished table is no error here, because
  // the installation is already done.
  if (const auto table = table_of(call)) (void)table->close(*bytes_rid);
  (void)call.reply.resolve(nullptr);
}

// The bytes stay local and get no id, so trying again after a failed install means downloading
// again.
void download_and_install(CommandCall& call) {
  Update copy{.download_url = Url::parse("https://updates.pelmora.app/").value()};
  auto bytes = download_copy(call, copy);
  if (!bytes) return reject(call, bytes.error());
  auto installed = copy.install_inner(*bytes);
  if (!installed) return reject(call, installed.error());
  (void)call.reply.resolve(nullptr);
}

// The name is resolved before a task is started, so an unknown command costs nothing. True means
// only that the call was accepted; its success or failure arrives later through the reply. The
// task works on its own copy of the call because it can outlive the caller's reference.
bool handle(CommandCall& call) {
  void (*command)(CommandCall&) = nullptr;
  if (call.name == "check")
    command = &check;
  else if (call.name == "download")
    command = &download;
  else if (call.name == "install")
    command = &install;
  else if (call.name == "download_and_install")
    command = &download_and_install;
  if (!command) return false;
  // A dropped task drops its copy of the call, and the shell rejects a call nobody answered.
  (void)task_pool().spawn([call, command]() mutable { command(call); });
  return true;
}

// Builds the text once and returns a reference that stays valid. The script does nothing if the
// API object is missing or already has "updater", so running it twice is harmless. headerPairs
// passes the headers through the browser's Headers class to get the [name, value] arrays
// header_pairs expects. The options are spread first, so they cannot override rid or onEvent.
const std::string& page_script() {
  static const std::string script = R"js((() => {
  'use strict';
  const api = window.__PELMORA__;
  if (!api || Object.prototype.hasOwnProperty.call(api, 'updater')) return;
  const invoke = api.invoke;
  const Channel = api.Channel;

  const headerPairs = (options) => {
    if (!options || options.headers === undefined) return options;
    return { ...options, headers: Array.from(new Headers(options.headers).entries()) };
  };

  class Update {
    constructor(metadata) {
      this.rid = metadata.rid;
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
      this.downloadedBytes = null;
    }
    async download(onEvent, options) {
      const channel = new Channel(onEvent);
      const rid = await invoke('plugin:updater|download', {
        ...headerPairs(options), onEvent: channel, rid: this.rid,
      });
      this.downloadedBytes = { rid };
    }
    async install() {
      if (!this.downloadedBytes) throw 'Update.install called before Update.download';
      await invoke('plugin:updater|install', {
        updateRid: this.rid, bytesRid: this.downloadedBytes.rid,
      });
      this.downloadedBytes = null;
    }
    async downloadAndInstall(onEvent, options) {
      const channel = new Channel(onEvent);
      await invoke('plugin:updater|download_and_install', {
        ...headerPairs(options), onEvent: channel, rid: this.rid,
      });
    }
    async close() {
      if (this.downloadedBytes) {
        await invoke('plugin:resources|close', { rid: this.downloadedBytes.rid });
        this.downloadedBytes = null;
      }
      await invoke('plugin:resources|close', { rid: this.rid });
    }
  }

  async function check(options) {
    const metadata = await invoke('plugin:updater|check', { ...headerPairs(options) });
    return metadata ? new Update(metadata) : null;
  }

  Object.defineProperty(api, 'updater', {
    value: Object.freeze({ check, Update }), enumerable: true,
  });
})();
)js";
  return script;
}

} // namespace pelmora::updater::commands

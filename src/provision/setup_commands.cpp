/*
 * Answers the setup page's commands for component downloads, runtime installation, restart and
 * memory preferences. handle_command matches the name, checks arguments on the calling thread and
 * passes a body to start, which runs it as a pool task holding a weak reference to the app and the
 * Answer it must settle. The download and runtime commands do their slow work in a further
 * blocking job, while the memory commands call straight through. Errors mostly reach the page as
 * fixed texts, with the cause of a failed download or installation kept in a log.
 */
#include "provision/setup_commands.h"

#include "base/file_io.h"
#include "base/platform_words.h"
#include "base/task_pool.h"
#include "platform/window_shell.h"
#include "provision/data_dir.h"
#include "provision/download.h"
#include "provision/memory_setup.h"
#include "provision/runtime_activate.h"
#include "provision/runtime_manifest.h"
#include "provision/runtime_selection.h"
#include "provision/staging.h"
#include "recovery/events_log.h"
#include "recovery/relaunch.h"
#include "sidecar/runtime_health.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace pelmora::bootstrap {

namespace {

namespace fs = std::filesystem;
using platform::App;
using prerequisites::Catalog;

constexpr std::string_view TARGET = platform_words::RUNTIME_TARGET;
constexpr std::string_view PROGRESS_EVENT = "pelmora:component-progress";
constexpr std::string_view WAITING_EVENT = "pelmora:component-waiting";

// The page's one answer. A task that ends without answering (dropped by the pool before it ran, or
// ended by a fatal error) answers `lost`, the command's text for a job that gave no result.
class Answer {
public:
  Answer(platform::Responder reply, std::string_view lost)
      : reply_(std::move(reply)), lost_(lost) {}
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&&) = delete;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { reply_.reject(std::string(lost_)); } // nothing when answered (or moved from)

  void resolve(nlohmann::json value) { reply_.resolve(std::move(value)); }
  void reject(std::string_view text) { reply_.reject(std::string(text)); }
  void lost() { reject(lost_); }
  template <class T> void give(const std::expected<T, std::string>& outcome) {
    if (outcome) {
      resolve(*outcome);
    } else {
      reject(outcome.error());
    }
  }

private:
  platform::Responder reply_;
  // Only a view is kept, so the text has to outlive the task; the callers of start pass string
  // literals.
  std::string_view lost_;
};

using Outcome = std::expected<nlohmann::json, std::string>;
using WeakApp = std::weak_ptr<App>;

// None both when the app has already gone and when it has no data folder; the commands answer the
// two cases with the same text.
std::optional<fs::path> data_folder(const WeakApp& weak) {
  auto app = weak.lock();
  if (!app) return std::nullopt;
  auto data = app->data_dir();
  if (!data) return std::nullopt;
  return *data;
}

std::expected<Catalog, std::string> trusted_catalog() {
  auto catalog = Catalog::from_json(prerequisites::compiled_catalog_text());
  if (!catalog) return std::unexpected("Trusted catalog invalid");
  return std::move(*catalog);
}

void emit(const WeakApp& weak, std::string_view event, nlohmann::json payload) {
  // Once the app has gone there is nobody to tell, so the event is dropped and the job carries on.
  if (auto app = weak.lock()) (void)app->emit(std::string(event), std::move(payload));
}

// Runs a command's blocking job and gives its outcome; a job that gave no result is `lost`.
template <class F> void run_job(Answer& answer, F&& job) {
  // The jobs capture locals of their command by reference, so a job must have ended before this
  // call returns.
  auto outcome = task_pool().run_blocking(std::forward<F>(job));
  if (!outcome) return answer.lost();
  answer.give(*outcome);
}

// ---- the commands

void component_catalog(const WeakApp& app, Answer answer) {
  auto data = data_folder(app);
  if (!data) return answer.reject("Private app data unavailable");
  run_job(answer, [&]() -> Outcome {
    auto catalog = trusted_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    return catalog_response(*catalog, TARGET, *data / "component-downloads");
  });
}

// lstat looks at the name itself instead of following it. A failed lookup counts as no link, so a
// folder that does not exist yet passes, as on a first download.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Outcome stage(const WeakApp& app, const std::string& id, const Catalog& catalog,
              const fs::path& data, const fs::path& staging) {
  auto client = prerequisites::OfficialHttp::create();
  if (!client) return std::unexpected("Secure network unavailable");
  auto progress = [&](std::uint64_t received, std::uint64_t total) {
    emit(app, PROGRESS_EVENT, {{"id", id}, {"received", received}, {"total", total}});
  };
  // A transfer starts short of the size; a complete part file named final reports its one (size,
  // size) itself, and a file staged and verified already nothing.
  std::optional<std::uint64_t> transferred;
  auto staged = prerequisites::stage_retrying(
      catalog, id, TARGET, staging, *client,
      [&](std::uint64_t received, std::uint64_t total) {
        // Remembers that a real transfer took place. Reports of (0, 100) and (60, 100) set it to
        // 100, and success then adds a closing (100, 100); a lone (100, 100) leaves it empty, so
        // that report is not repeated.
        if (received < total) transferred = total;
        progress(received, total);
      },
      [&] {
        emit(app, WAITING_EVENT, {{"id", id}});
      });
  // A transfer ends with the file in place: once more, all of it.
  if (staged && transferred) progress(*transferred, *transferred);
  if (!staged) {
    // The only place the cause is kept; the page gets one of two fixed texts.
    (void)append_file(data / "setup-download.log", id + ": " + staged.error().message + "\n", 0666,
                      std::numeric_limits<off_t>::max());
    // A full disk gets its own short text, the same one install_runtime uses, so the page can tell
    // it from other failures.
    if (staged.error().is(ErrorKind::StorageFull)) return std::unexpected("disk-full");
    return std::unexpected("Download failed verification; retry from setup");
  }
  std::error_code ec;
  // With ec passed, a path that cannot be examined gives false instead of throwing, and so counts
  // as not staged.
  if (!fs::is_regular_file(*staged, ec)) return std::unexpected("Component did not stage");
  return "Verified download complete.";
}

void download_component(const WeakApp& app, std::string id, Answer answer) {
  auto catalog = trusted_catalog();
  if (!catalog) return answer.reject(catalog.error());
  bool approved = false;
  for (const auto& artifact : catalog->artifacts) {
    // Id and target must match in the same entry: an id listed only for another platform is
    // refused before any folder is touched.
    if (artifact.id == id && artifact.target == TARGET) {
      approved = true;
      break;
    }
  }
  if (!approved) return answer.reject("No approved component for this platform");
  auto data = data_folder(app);
  if (!data) return answer.reject("Cannot access private app data");
  const fs::path staging = *data / "component-downloads";
  // Checked before anything is created or written, because create_directories and later file
  // access would follow a link out of the data folder.
  if (is_link(*data) || is_link(staging))
    return answer.reject("Unsafe component download directory");
  std::error_code ec;
  if (fs::exists(*data, ec) && !fs::is_directory(*data, ec))
    return answer.reject("Invalid app data directory");
  // Makes the data folder only, not the staging folder below it. A folder that is already there is
  // a success and leaves ec clear, which also wipes any error of the checks above.
  fs::create_directories(*data, ec);
  if (ec) return answer.reject("Unable to prepare private app data");
  run_job(answer, [&] { return stage(app, id, *catalog, *data, staging); });
}

void repair_downloads(const WeakApp& app, Answer answer) {
  auto data = data_folder(app);
  if (!data) return answer.reject("Private app data unavailable");
  run_job(answer, [&]() -> Outcome {
    auto catalog = trusted_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    auto removed =
        prerequisites::repair_staged_catalog(*catalog, TARGET, *data / "component-downloads");
    // The cause is not passed on: the page sees this one text whatever stopped the repair.
    if (!removed) return std::unexpected("Approved download repair refused");
    return nlohmann::json{{"removed", *removed}, {"runtimeActive", false}};
  });
}

void install_runtime(const WeakApp& app, Answer answer) {
  auto data = data_folder(app);
  if (!data) return answer.reject("Private app data unavailable");
  run_job(answer, [&]() -> Outcome {
    auto catalog = trusted_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    auto installed = runtime_activate::install_staged_runtime(
        *catalog, TARGET, *data,
        [&](const fs::path& runtime) { return runtime_health(runtime, *data); });
    if (!installed) {
      // The page gets one of two fixed texts; the cause, and the folder it concerns, go to the
      // events log, where a person who asks why can find them.
      const auto* pin = catalog->pin_for(TARGET);
      // The folder name is derived from the pin, so without a pin for this target the note can
      // only name the data folder.
      const fs::path folder =
          pin != nullptr ? *data / runtime_extract::runtime_name(pin->source_manifest_sha256)
                         : *data;
      recovery::note_event("setup: the runtime could not be installed in " + folder.string() +
                           ": " + installed.error().message);
      if (installed.error().is(ErrorKind::StorageFull)) return std::unexpected("disk-full");
      return std::unexpected("Runtime installation refused");
    }
    return nlohmann::json{{"runtimeActive", true}};
  });
}

// The order matters. The runtime is verified first, so a failed check leaves the marker alone;
// then the marker is cleared, because selected_runtime would otherwise find it at the next start
// and open setup again; only then is the restart posted. run_job does not fit here, since success
// of the job is not yet the answer.
void restart_into_runtime(const WeakApp& weak, Answer answer) {
  auto checked = task_pool().run_blocking([]() -> std::expected<void, std::string> {
    if (!installed_runtime(runtime_extract::Priority::Normal))
      return std::unexpected("No verified runtime is active");
    auto data = data_dir();
    if (!data) return std::unexpected("Private app data unavailable");
    // Uses the folder from data_dir(), the one in which record_failed_check writes the marker and
    // selected_runtime looks for it.
    if (!clear_failed_check_in(*data))
      return std::unexpected("Pelmora couldn't clear its note of a failed file check. Restart the "
                             "computer, then open Pelmora.");
    return {};
  });
  if (!checked) return answer.lost();
  if (!*checked) return answer.reject(checked->error());
  auto app = weak.lock();
  // The posted call holds only a weak reference and does nothing if the app has gone by then. If
  // posting fails, the marker is already cleared, so quitting and opening by hand, as the text
  // asks, does not run into it.
  if (!app || !app->post([weak] {
        if (auto target = weak.lock()) recovery::restart(*target);
      }))
    return answer.reject("Pelmora couldn't restart. Quit Pelmora, then open it again.");
  answer.resolve(nullptr);
}

void memory_status(const WeakApp& weak, Answer answer) {
  auto app = weak.lock();
  // The strong reference keeps the app alive for the whole call below; an app that has already
  // gone is answered with the text for a lost job.
  if (!app) return answer.lost();
  answer.give(memory_setup_status(*app));
}

void memory_save(const WeakApp& weak, MemoryPreferences preferences, Answer answer) {
  auto app = weak.lock();
  if (!app) return answer.lost();
  answer.give(memory_setup_save(*app, preferences));
}

// Queues a command body on the pool. The task owns all it needs (weak app, reply, body), so it
// does not depend on `call` after this returns. The result of spawn can be ignored: a task that is
// dropped destroys its Answer, and that rejects with `lost`. The lambda is mutable because the
// Answer is moved out of it, so it can run only once.
template <class F> void start(platform::CommandCall& call, std::string_view lost, F&& body) {
  WeakApp app = call.window.app();
  (void)task_pool().spawn(
      [app, answer = Answer(call.reply, lost), body = std::forward<F>(body)]() mutable {
        body(app, std::move(answer));
      });
}

} // namespace

std::expected<nlohmann::json, std::string>
catalog_response(const Catalog& catalog, std::string_view target, const fs::path& staging) {
  auto staged = prerequisites::verified_catalog_staging(catalog, target, staging);
  if (!staged) return std::unexpected("Staged component integrity invalid");
  nlohmann::json components = nlohmann::json::array();
  // Starting from "not empty" keeps a target without components from counting as complete. With
  // two entries of which one is verified, it goes true, true, false in that order.
  bool all = !staged->empty();
  for (const auto& entry : *staged) {
    const bool verified = entry.state == prerequisites::StagedVerification::Verified;
    all = all && verified;
    components.push_back({{"id", entry.artifact.id},
                          {"license", entry.artifact.license},
                          {"size", entry.artifact.size},
                          {"status", verified ? "verified-staged" : "not-installed"},
                          {"verified", verified}});
  }
  // nlohmann's objects write their members in ascending byte order of the names.
  return nlohmann::json{
      {"allComplete", all}, {"approved", !staged->empty()}, {"components", std::move(components)}};
}

// Returns true when the name belongs to this set, even if the arguments were refused, since the
// call has then been answered. False means that nothing was answered, and the caller may still
// offer the call elsewhere.
bool handle_command(platform::CommandCall& call) {
  const std::string& name = call.name;
  if (name == "component_catalog") {
    start(call, "Component verification unavailable", component_catalog);
  } else if (name == "download_component") {
    auto id = call.arg<std::string>("id");
    if (!id) {
      // No Answer exists yet at this point, so the call has to be rejected directly; returning
      // without it would leave the page waiting.
      call.reject(id.error());
      return true;
    }
    start(call, "Component worker unavailable",
          [id = std::move(*id)](const WeakApp& app, Answer answer) {
            download_component(app, id, std::move(answer));
          });
  } else if (name == "repair_downloads") {
    start(call, "Download repair unavailable", repair_downloads);
  } else if (name == "install_runtime") {
    start(call, "Runtime installer unavailable", install_runtime);
  } else if (name == "restart_into_runtime") {
    start(call, "Runtime check unavailable", restart_into_runtime);
  } else if (name == "memory_setup_status") {
    start(call, "Memory preferences could not be verified", memory_status);
  } else if (name == "memory_setup_save") {
    auto value = call.arg<nlohmann::json>("preferences");
    if (!value) {
      call.reject(value.error());
      return true;
    }
    // Parsed before a task is started, so memory_save receives only preferences that from_json
    // accepted.
    auto preferences = MemoryPreferences::from_json(*value);
    if (!preferences) {
      call.reply.reject("argument \"preferences\" of command \"" + call.full_name() +
                        "\" must be memory preferences");
      return true;
    }
    start(call, "Memory preferences could not be saved",
          [preferences = *preferences](const WeakApp& app, Answer answer) {
            memory_save(app, preferences, std::move(answer));
          });
  } else {
    return false;
  }
  return true;
}

} // namespace pelmora::bootstrap

/*
 * Builds an updater from the application's state, asks its endpoints for a release manifest and
 * turns the first usable answer into an Update that can be downloaded. updater_builder fills an
 * UpdaterBuilder, build moves its parts into an Updater, and check tries the endpoints in order,
 * reading each answer through ManifestReceiver and choosing the archive with get_urls. The
 * callbacks hold the application only weakly: once it has ended, posting and installing fail and
 * the clean-up before exit is skipped.
 */
#include "update/updater_builder.h"

#include "base/fatal.h"
#include "base/json_document.h"
#include "base/platform_words.h"
#include "base/running_executable.h"
#include "platform/privileged_install.h"
#include "platform/window_shell.h"

#include <algorithm>
#include <array>
#include <memory>

namespace pelmora::updater {
namespace {

namespace words = platform_words;

// A path's parent, none for the root, an empty path or a bare name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // "/" and "" have no relative part and end here; a bare "app" passes but has an empty parent,
  // which is refused below. "/app" gives "/".
  if (!path.has_relative_path()) return std::nullopt;
  auto parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from`
  // cannot make the loop endless.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Escapes what could be misread in a URL: "1.2.0+7" becomes "1.2.0%2B7", because a plain plus sign
// in a query is often read as a space.
std::string encoded_version(const SemVer& version) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : version.to_string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || byte == '+' || byte >= 128) {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

error::Error size_error() {
  return error::Error::io(Error{ErrorKind::InvalidData, "updater metadata exceeds size limit"});
}

// Reads one endpoint's answer under the manifest bound, and how it ended when it ended early.
class ManifestReceiver final : public https::Receiver {
public:
  // Why the receiver ended the transfer itself. check treats each reason differently: NoContent
  // means no update, NotSuccess moves to the next endpoint, and TooLarge ends the check with an
  // error.
  enum class Stop { None, NotSuccess, NoContent, TooLarge };

  Status on_head(const https::Head& head) override {
    head_seen_ = true;
    // Tested first because 204 also lies in the success range below.
    if (head.status == 204) return stop(Stop::NoContent);
    if (head.status < 200 || head.status > 299) return stop(Stop::NotSuccess);
    // Refuses an oversized answer before its body is read. on_body still counts, since a length
    // need not be announced.
    if (auto length = content_length(head); length && *length > MANIFEST_LIMIT)
      return stop(Stop::TooLarge);
    return {};
  }

  Status on_body(std::string_view chunk) override {
    if (auto ok = append_bounded_update_metadata(body_, chunk, MANIFEST_LIMIT); !ok)
      return stop(Stop::TooLarge);
    return {};
  }

  [[nodiscard]] Stop stopped() const { return stop_; }
  [[nodiscard]] bool head_seen() const { return head_seen_; }
  [[nodiscard]] const std::string& body() const { return body_; }

private:
  // The returned failure only makes the client stop and carries no detail; the reason is in stop_,
  // which the caller has to read before judging the client's result.
  Status stop(Stop why) {
    stop_ = why;
    return fail(ErrorKind::Other, "answer not read");
  }

  Stop stop_ = Stop::None;
  bool head_seen_ = false;
  std::string body_;
};

} // namespace

// Each placeholder is looked for in two forms because href() may hold its braces percent-encoded
// or as written. With target "abc" and version 1.2.0+7, "/%7B%7Btarget%7D%7D/{{current_version}}"
// becomes "/abc/1.2.0%2B7". Only the version is escaped here; the other words go in unchanged.
std::string endpoint_request_text(const Url& endpoint, const SemVer& version,
                                  std::string_view target, std::string_view arch,
                                  std::string_view package) {
  const std::string version_text = encoded_version(version);
  std::string text = endpoint.href();
  const std::array<std::pair<std::string_view, std::string_view>, 8> steps = {{
      {"%7B%7Bcurrent_version%7D%7D", version_text},
      {"%7B%7Btarget%7D%7D", target},
      {"%7B%7Barch%7D%7D", arch},
      {"%7B%7Bbundle_type%7D%7D", package},
      {"{{current_version}}", version_text},
      {"{{target}}", target},
      {"{{arch}}", arch},
      {"{{bundle_type}}", package},
  }};
  for (const auto& [from, to] : steps)
    replace_all(text, from, to);
  return text;
}

Status append_bounded_update_metadata(std::string& buffer, std::string_view chunk,
                                      std::size_t limit) {
  // The first test keeps the subtraction from wrapping below zero. With a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and one of 3 is refused, leaving the buffer as it was.
  if (buffer.size() > limit || chunk.size() > limit - buffer.size())
    return fail(ErrorKind::InvalidData, "updater metadata exceeds size limit");
  buffer.append(chunk);
  return {};
}

// Finds what an install would replace. "/Applications/Demo.app/Contents/MacOS/demo" climbs to
// "/Applications/Demo.app", while an executable outside such a folder gives the folder it stands
// in. A path that runs out of parents on the way is NoExtractPath.
UpdateResult<std::filesystem::path> extract_path_from_executable(const std::filesystem::path& exe) {
  const auto missing = [] { return std::unexpected(error::Error(error::Kind::NoExtractPath)); };
  auto folder = parent_of(exe);
  if (!folder) return missing();
  if (folder->string().find("Contents/MacOS") == std::string::npos) return *folder;
  auto contents = parent_of(*folder);
  if (!contents) return missing();
  auto bundle = parent_of(*contents);
  if (!bundle) return missing();
  return *bundle;
}

// ---- builder

UpdaterBuilder::UpdaterBuilder(std::string app_name, SemVer current_version, config::Config config,
                               RunOnMainThread run_on_main_thread)
    : app_name_(std::move(app_name)), config_(std::move(config)),
      run_on_main_thread_(std::move(run_on_main_thread)),
      current_version_(std::move(current_version)) {
  // Reads the member, not the `config` parameter, which has already been moved from.
  if (config_.windows) installer_args_ = config_.windows->installer_args;
}

// Adds one header, replacing an earlier one of the same name. Both parts are validated before the
// builder is touched, so a refused header leaves it unchanged.
UpdateResult<UpdaterBuilder> UpdaterBuilder::header(std::string_view name,
                                                    std::string_view value) && {
  if (!header_name_valid(name))
    return std::unexpected(error::Error::http("invalid HTTP header name"));
  if (!header_value_valid(value))
    return std::unexpected(error::Error::http("failed to parse header value"));
  // Names are kept in lower case, as the header map of an HTTP client keeps them.
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::erase_if(headers_, [&](const auto& pair) { return same_header_name(pair.first, lower); });
  headers_.emplace_back(std::move(lower), std::string(value));
  return std::move(*this);
}

// Replaces the whole list, including what header() added before, and does not validate or
// lower-case the names here. updater_builder calls it first, so later header() calls add to the
// default headers.
UpdaterBuilder UpdaterBuilder::headers(HeaderPairs headers) && {
  headers_ = std::move(headers);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::target(std::string target) && {
  target_ = std::move(target);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::endpoints(std::vector<Url> endpoints) && {
  endpoints_ = std::move(endpoints);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::executable_path(std::filesystem::path path) && {
  executable_path_ = std::move(path);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::proxy(Url proxy) && {
  proxy_ = std::move(proxy);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::no_proxy() && {
  no_proxy_ = true;
  return std::move(*this);
}
// Limits the requests of check only. The Update it returns carries no timeout, so its download
// uses DEFAULT_DOWNLOAD_LIMIT unless the holder sets another.
UpdaterBuilder UpdaterBuilder::timeout(std::chrono::milliseconds limit) && {
  timeout_ = limit;
  return std::move(*this);
}
// Appends, unlike the setters that replace: a builder from updater_builder already holds this
// process's own arguments.
UpdaterBuilder UpdaterBuilder::current_exe_args(std::vector<std::string> args) && {
  current_exe_args_.insert(current_exe_args_.end(), std::make_move_iterator(args.begin()),
                           std::make_move_iterator(args.end()));
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::version_comparator(VersionComparator comparator) && {
  version_comparator_ = std::move(comparator);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::on_before_exit(BeforeExit hook) && {
  on_before_exit_ = std::move(hook);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::configure_client(ConfigureClient configure) && {
  configure_client_ = std::move(configure);
  return std::move(*this);
}
UpdaterBuilder UpdaterBuilder::privileged_install(PrivilegedInstall install) && {
  privileged_install_ = std::move(install);
  return std::move(*this);
}

// Consumes the builder. Endpoints set on it win over the configured ones even when the list is
// empty, which then fails as NoEndpoints instead of falling back. The configured list is copied,
// because config_ moves into the Updater whole and must keep its own.
UpdateResult<Updater> UpdaterBuilder::build() && {
  std::vector<Url> endpoints = endpoints_ ? std::move(*endpoints_) : config_.endpoints;
  if (endpoints.empty()) return std::unexpected(error::Error(error::Kind::NoEndpoints));

  std::filesystem::path exe;
  if (executable_path_) {
    exe = std::move(*executable_path_);
  } else {
    // Looked up only when no path was given, so a caller that sets executable_path does not depend
    // on the running program's location.
    auto running = running_executable();
    if (!running) return std::unexpected(error::Error::io(std::move(running.error())));
    exe = std::move(*running);
  }
  auto extract_path = extract_path_from_executable(exe);
  if (!extract_path) return std::unexpected(extract_path.error());

  return Updater{
      .headers = std::move(headers_),
      .config = std::move(config_),
      .app_name = std::move(app_name_),
      .endpoints = std::move(endpoints),
      .extract_path = std::move(*extract_path),
      .installer_args = std::move(installer_args_),
      .current_exe_args = std::move(current_exe_args_),
      .proxy = std::move(proxy_),
      .target = std::move(target_),
      .timeout = timeout_,
      .run_on_main_thread = std::move(run_on_main_thread_),
      .current_version = std::move(current_version_),
      .arch = std::string(words::UPDATER_ARCH),
      .version_comparator = std::move(version_comparator_),
      .on_before_exit = std::move(on_before_exit_),
      .configure_client = std::move(configure_client_),
      .privileged_install = std::move(privileged_install_),
      .no_proxy = no_proxy_,
  };
}

// Needs a registered UpdaterState and a semantic application version; lacking either ends the
// program, which is why run_check tests for the state before calling.
UpdaterBuilder updater_builder(platform::App& app) {
  auto state = app.state<UpdaterState>();
  if (!state) fatal("the updater state is not registered");
  auto version = SemVer::parse(app.context().version);
  if (!version) fatal("the application version is not a semantic version");

  // The task goes to the main thread through the application while it lives; the updater does not
  // keep the application alive.
  RunOnMainThread post = [weak = std::weak_ptr<platform::App>(app.handle())](MainThreadTask task) {
    // The locked pointer keeps the application alive until the post has returned.
    auto target = weak.lock();
    if (!target) return Status(fail(ErrorKind::NotConnected, "the application has ended"));
    return target->post(std::move(task));
  };
  UpdaterBuilder builder(app.context().product_name, std::move(*version), state->config,
                         std::move(post));
  // The setters work on an rvalue and return a new builder by value, so assigning the result back
  // to the same variable is not a self-move.
  builder = std::move(builder).headers(state->default_headers);
  builder = std::move(builder).privileged_install(
      [weak = std::weak_ptr<platform::App>(app.handle())](const std::filesystem::path& bundle,
                                                          std::string_view archive,
                                                          std::string_view signature) {
        auto owner = weak.lock();
        if (!owner) return Status(fail(ErrorKind::NotConnected, "the application has ended"));
        return owner->privileged_install().install(bundle, archive, signature);
      });
  if (state->target) builder = std::move(builder).target(*state->target);
  if (const auto& args = process_arguments(); !args.empty())
    builder = std::move(builder).current_exe_args(args);
  if (state->version_comparator)
    builder = std::move(builder).version_comparator(state->version_comparator);
  builder = std::move(builder).on_before_exit([weak = std::weak_ptr<platform::App>(app.handle())] {
    if (const auto owner = weak.lock()) owner->clean_up_before_exit();
  });
  return builder;
}

// ---- check

UpdateResult<ReleaseUrls> Updater::get_urls(const RemoteRelease& release,
                                            std::string_view installer) const {
  // An entry counts only when the URL and the signature are both found under the same key.
  const auto lookup = [&](std::string_view key) -> UpdateResult<ReleaseUrls> {
    auto url = release.download_url(key);
    if (!url) return std::unexpected(url.error());
    auto signature = release.signature(key);
    if (!signature) return std::unexpected(signature.error());
    return ReleaseUrls{std::move(*url), std::move(*signature)};
  };
  // An explicit target is looked up exactly as given, with no fallback, and its own error is
  // returned.
  if (target) return lookup(*target);

  const std::string base = std::string(words::UPDATER_TARGET) + "-" + arch;
  // The more specific key comes first: for target "os", arch "cpu" and installer "pkg" these are
  // "os-cpu-pkg", then "os-cpu". Errors of a single lookup are dropped, and the final error names
  // both keys.
  const std::vector<std::string> keys = {base + "-" + std::string(installer), base};
  for (const auto& key : keys)
    if (auto found = lookup(key)) return found;
  return std::unexpected(error::Error::fallbacks_missing(keys));
}

// Gives an update, nothing when there is none to offer, or an error. A connection that fails
// before the head, a refused status and JSON that is not a release lead to the next endpoint;
// other failures end the check at once.
UpdateResult<std::optional<Update>> Updater::check() const {
  // Fills the URL placeholder and the Update's target. get_urls looks at `target` itself, because
  // an unset one is what allows its fallback keys.
  const std::string platform_word = target.value_or(std::string(words::UPDATER_TARGET));
  const std::string_view package = words::INSTALLER_WORD;
  const auto lines = header_lines(headers, "application/json");
  if (!lines) return std::unexpected(lines.error());

  std::optional<error::Error> last_error;
  std::optional<RemoteRelease> release;
  nlohmann::json raw_json;
  for (const Url& endpoint : endpoints) {
    auto url =
        Url::parse(endpoint_request_text(endpoint, current_version, platform_word, arch, package));
    if (!url) return std::unexpected(error::Error::bad_url(url.error().message));

    auto client = build_client(client_settings(timeout, proxy, no_proxy, configure_client));
    if (!client) return std::unexpected(client.error());

    ManifestReceiver receiver;
    const Status got = client->get(https::Request{url->href(), std::nullopt, *lines}, receiver);
    // Comes before the test of `got`, since a transfer stopped by the receiver also counts as
    // failed there.
    switch (receiver.stopped()) {
    case ManifestReceiver::Stop::NoContent:
      return std::nullopt;
    case ManifestReceiver::Stop::NotSuccess:
      // Goes on to the next endpoint without touching last_error. If every endpoint refuses with a
      // status, the check therefore ends as NoRelease; an earlier connection failure would be
      // reported instead.
      continue;
    case ManifestReceiver::Stop::TooLarge:
      return std::unexpected(size_error());
    case ManifestReceiver::Stop::None:
      break;
    }
    if (!got) {
      // A failure once the head has come is a failed body read, which ends the check.
      if (receiver.head_seen()) return std::unexpected(error::Error::request(got.error()));
      last_error = error::Error::request(got.error());
      continue;
    }
    auto doc = parse_json_document(receiver.body());
    // Text that is not JSON ends the check, whereas valid JSON that is no release is only
    // remembered while the next endpoint is tried.
    if (!doc) return std::unexpected(error::Error::json(doc.error().message));
    auto read = RemoteRelease::from_json(*doc);
    if (!read) {
      last_error = read.error();
      continue;
    }
    release = std::move(*read);
    // Moved only after from_json has read the document. The Update carries it along, and run_check
    // looks up the manifest's top-level "url" in it.
    raw_json = std::move(doc->value);
    // Forgets the failures of earlier endpoints, which would otherwise turn this success into an
    // error after the loop.
    last_error.reset();
    break;
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  if (!release) return std::unexpected(error::Error(error::Kind::NoRelease));

  // A custom comparator replaces the version test altogether, so it may also accept an equal or
  // older release.
  const bool newer = version_comparator ? version_comparator(current_version, *release)
                                        : release->version > current_version;
  // Resolved before `newer` is considered: a manifest without an entry for this platform is an
  // error even when its version is not newer.
  auto urls = get_urls(*release, package);
  if (!urls) return std::unexpected(urls.error());
  if (!newer) return std::nullopt;

  return Update{
      .run_on_main_thread = run_on_main_thread,
      .config = config,
      .on_before_exit = on_before_exit,
      .app_name = app_name,
      .current_version = current_version.to_string(),
      .target = platform_word,
      .extract_path = extract_path,
      .version = release->version.to_string(),
      .date = release->pub_date,
      .download_url = std::move(urls->url),
      .signature = std::move(urls->signature),
      .body = release->notes,
      .raw_json = std::move(raw_json),
      .timeout = std::nullopt,
      .proxy = proxy,
      .no_proxy = no_proxy,
      .headers = headers,
      .installer_args = installer_args,
      .current_exe_args = current_exe_args,
      .configure_client = configure_client,
      .privileged_install = privileged_install,
  };
}

} // namespace pelmora::updater

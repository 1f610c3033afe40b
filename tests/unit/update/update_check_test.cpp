/*
 * Drives the update check from builder to result: a builder takes endpoints, headers and options,
 * is built into an updater, and the outcome of check() is compared with an expected release or
 * error kind. The first tests need no host and cover templating, the metadata bound, the install
 * path, header rules and client settings. The UpdateCheck fixture then serves manifests from a
 * test host and reads back the requests it logged. Manifests are put at the exact path the
 * endpoint template must produce, so a wrong substitution shows as a missing release. The host's
 * log outlives a check, so tests clear it before counting again.
 */
#include "base/fatal.h"
#include "platform/fake/fake_shell.h"
#include "support/real_time.h"
#include "support/temp_dir.h"
#include "support/update_kit.h"
#include "update/updater_builder.h"

#include <gtest/gtest.h>
#include <thread>

#ifdef PELMORA_TEST_BUILD

namespace pelmora::updater {
namespace {

using error::Kind;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::UpdateHost;

// With the builder's defaults this becomes /updates/darwin/aarch64/0.1.0, the path where most host
// tests put their manifest.
const char* const ENDPOINT_PATH = "/updates/{{target}}/{{arch}}/{{current_version}}";
// A fixed path inside an .app bundle keeps the install target at /Applications/Pelmora.app,
// wherever the test program itself lies.
const char* const BUNDLE_EXE = "/Applications/Pelmora.app/Contents/MacOS/pelmora";

// value() throws when the text does not parse, so a mistyped address ends the test at once.
Url url(std::string_view text) {
  return Url::parse(text).value();
}

// An empty list is allowed and stays empty; BuildNeedsAnEndpoint relies on that.
config::Config config_with(std::vector<std::string> endpoints) {
  config::Config config;
  for (const auto& e : endpoints)
    config.endpoints.push_back(url(e));
  // No test below downloads an archive or verifies a signature, so this key is never put to use in
  // an expectation.
  config.pubkey = "cHVia2V5";
  return config;
}

// Gives a temporary on which callers chain further setters. The executable path is already set,
// because build() fails when it can derive no install target from it.
UpdaterBuilder builder(std::vector<std::string> endpoints, std::string_view current = "0.1.0") {
  return UpdaterBuilder("Pelmora", SemVer::parse(current).value(),
                        config_with(std::move(endpoints)), nullptr)
      .executable_path(BUNDLE_EXE);
}

// UpdaterBuilder::header for each pair in turn; the first error ends it.
UpdateResult<UpdaterBuilder> with_headers(UpdaterBuilder b, const HeaderPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    // header() consumes the builder and gives back a new one or an error, so b is empty-handed
    // between this line and its refill below. On an error it is simply dropped with the function's
    // parameter.
    auto next = std::move(b).header(name, value);
    if (!next) return std::unexpected(next.error());
    b = std::move(*next);
  }
  return b;
}

// For tests that expect the build to succeed: a failure becomes an exception, so .check() can be
// chained directly. Tests that expect a failure call the builder's own build() and inspect the
// result.
Updater build(UpdaterBuilder b) {
  auto updater = std::move(b).build();
  if (!updater) throw std::runtime_error(updater.error().text());
  return std::move(*updater);
}

// Nothing is ever put at these addresses; the tests only compare them with the download address of
// the update found.
std::string archive_url(std::string_view name) {
  return UpdateHost::url("/archives/" + std::string(name));
}

// The manifest form with address and signature at the top level. The archive is named after the
// version, so 0.2.0 gives /archives/0.2.0.tar.gz.
json flat(std::string_view version) {
  return {{"version", version},
          {"url", archive_url(std::string(version) + ".tar.gz")},
          {"signature", "c2lnbmF0dXJl"}};
}

// The manifest form with one entry per platform. Each archive is named after its key, so the
// download address of a result tells which key was chosen.
json per_platform(std::string_view version, const std::vector<std::string>& keys) {
  // Made an object explicitly: a default json value is null, and an empty key list must still give
  // an empty `platforms` object.
  json platforms = json::object();
  for (const auto& key : keys)
    platforms[key] = {{"url", archive_url(key + ".tar.gz")}, {"signature", "sig-" + key}};
  return {{"version", version}, {"platforms", platforms}};
}

// ---- without a host

TEST(UpdaterBuilder, TemplatesBothBraceFormsAndEncodesOnlyTheVersion) {
  const SemVer v010 = SemVer::parse("0.1.0").value();
  // The configured endpoint: its path holds the braces percent-encoded once parsed.
  const Url configured =
      url("https://updates.pelmora.app/updates/{{target}}/{{arch}}/{{current_version}}");
  // Guards the premise of the next check: if parsing left the braces bare, the encoded form would
  // no longer be covered.
  ASSERT_NE(configured.href().find("%7B%7Btarget%7D%7D"), std::string::npos);
  // The template has no {{bundle_type}}, so the last argument, "app", must leave no trace in the
  // address.
  EXPECT_EQ(endpoint_request_text(configured, v010, "darwin", "aarch64", "app"),
            "https://updates.pelmora.app/updates/darwin/aarch64/0.1.0");

  // A query holds them as they are; both forms in one address; the package word too.
  const Url both =
      url("https://updates.pelmora.app/u/{{target}}/{{bundle_type}}?v={{current_version}}"
          "&a={{arch}}&t={{target}}");
  // {{target}} stands here twice and both places must be filled. The plus sign of 1.2.3+build.5
  // must become %2B, since a bare plus in a query is often read as a space.
  EXPECT_EQ(endpoint_request_text(both, SemVer::parse("1.2.3+build.5").value(), "darwin", "aarch64",
                                  "app"),
            "https://updates.pelmora.app/u/darwin/app?v=1.2.3%2Bbuild.5&a=aarch64&t=darwin");
}

TEST(UpdaterBuilder, ManifestBufferStopsAtTheBound) {
  std::string buffer(10, 'a');
  // 10 bytes held and 5 added make exactly 15, which is still within the bound; the single byte
  // after that is refused.
  EXPECT_TRUE(append_bounded_update_metadata(buffer, "bcdef", 15).has_value());
  EXPECT_EQ(buffer.size(), 15u);
  auto over = append_bounded_update_metadata(buffer, "g", 15);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(over.error().message, "updater metadata exceeds size limit");
  EXPECT_EQ(buffer, std::string(10, 'a') + "bcdef"); // left as it was
  // The bound applies to the resulting size, so an empty piece added to a full buffer passes: 15 +
  // 0 is not above 15.
  EXPECT_TRUE(append_bounded_update_metadata(buffer, "", 15).has_value());
}

TEST(UpdaterBuilder, InstallTargetFromTheExecutable) {
  // Inside a bundle the target is the .app directory, three levels above the executable; elsewhere
  // it is the directory that holds the executable.
  EXPECT_EQ(extract_path_from_executable("/Applications/X.app/Contents/MacOS/x").value(),
            "/Applications/X.app");
  EXPECT_EQ(extract_path_from_executable("/usr/local/bin/x").value(), "/usr/local/bin");
  EXPECT_EQ(extract_path_from_executable("/x").value(), "/");
  // The root has no parent, the empty path has no parts, and the relative bundle path has nothing
  // left above Contents.
  for (const char* no_target : {"/", "", "Contents/MacOS/x"})
    EXPECT_EQ(extract_path_from_executable(no_target).error().kind(), Kind::NoExtractPath)
        << no_target;

  // This replaces the path set by builder(). The setter accepts it, and the error appears only at
  // build().
  auto built = builder({UpdateHost::url(ENDPOINT_PATH)}).executable_path("/").build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), Kind::NoExtractPath);
}

TEST(UpdaterBuilder, HeaderNameIsCheckedBeforeItsValue) {
  // Both parts are bad here, a space in the name and a newline in the value, so the message shows
  // which one is checked first.
  auto bad_name = builder({UpdateHost::url(ENDPOINT_PATH)}).header("X Trace", "a\nb");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().kind(), Kind::Http);
  EXPECT_EQ(bad_name.error().text(), "invalid HTTP header name");

  // The same value under a valid name now brings out the value's own error.
  auto bad_value = builder({UpdateHost::url(ENDPOINT_PATH)}).header("X-Trace", "a\nb");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error().text(), "failed to parse header value");

  // Tab and bytes above ASCII pass; a later value replaces every earlier one of that name.
  auto good = with_headers(builder({UpdateHost::url(ENDPOINT_PATH)}),
                           {{"X-Trace", "a\tb"}, {"x-TRACE", "é"}});
  ASSERT_TRUE(good.has_value());
  // Names are matched without regard to case and kept in lower case, so X-Trace and x-TRACE end as
  // one pair.
  EXPECT_EQ(build(std::move(*good)).headers, (HeaderPairs{{"x-trace", "é"}}));
}

TEST(UpdaterBuilder, BuildNeedsAnEndpoint) {
  // A missing endpoint is reported by build(), so no check can start without one.
  auto none = builder({}).build();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Kind::NoEndpoints);
  // The builder's own endpoints replace the configured ones.
  auto own = builder({}).endpoints({url("https://updates.pelmora.app/x")}).build();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->endpoints.size(), 1u);
  EXPECT_EQ(own->arch, "aarch64");
  EXPECT_EQ(own->extract_path, "/Applications/Pelmora.app");
}

TEST(UpdaterBuilder, ChecksThatCannotStartEndAtOnce) {
  // A target that makes the templated host unreadable ends the check with BadUrl.
  auto bad_url = build(builder({"https://{{target}}.pelmora.app/u"}).target("a b")).check();
  // The template itself parses; only filling in "a b" puts a space into the host, so the error can
  // come no earlier than check().
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().kind(), Kind::BadUrl);

  // A proxy the client cannot speak to fails before any request; no_proxy drops the proxy.
  auto proxied =
      build(builder({UpdateHost::url(ENDPOINT_PATH)}).proxy(url("ftp://proxy.pelmora.app:3128/")))
          .check();
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().kind(), Kind::Request);
  EXPECT_FALSE(
      client_settings(std::nullopt, url("https://proxy.pelmora.app/"), true, nullptr).proxy);
  // A time limit keeps its milliseconds; configure_client has the last word.
  const auto settings = client_settings(1500ms, std::nullopt, false, [](ClientSettings s) {
    s.limits.stall = 3s;
    return s;
  });
  // The hook changes the stall limit alone, so the overall limit set by the caller has to come
  // through it untouched.
  EXPECT_EQ(settings.limits.overall, 1500ms);
  EXPECT_EQ(settings.limits.stall, 3s);
}

TEST(UpdaterBuilder, FromTheApplicationsRegisteredState) {
  auto shell = platform::fake::FakeShell::make();
  platform::AppContext context;
  context.product_name = "Pelmora";
  context.version = "0.1.0";
  auto app = shell->build(platform::AppBuilder{}, context).value();
  // No UpdaterState is registered yet, which is fatal here. The same call succeeds below once
  // manage() has stored one.
  EXPECT_THROW((void)updater_builder(*app), FatalError);

  auto state = std::make_shared<UpdaterState>();
  state->config = config_with({UpdateHost::url(ENDPOINT_PATH)});
  ASSERT_TRUE(app->manage(state));
  auto updater = build(updater_builder(*app).executable_path(BUNDLE_EXE));
  EXPECT_EQ(updater.app_name, "Pelmora");
  EXPECT_EQ(updater.current_version.to_string(), "0.1.0");
  EXPECT_EQ(updater.endpoints, state->config.endpoints);
  EXPECT_TRUE(updater.headers.empty());
  EXPECT_FALSE(updater.target.has_value());
  EXPECT_FALSE(updater.version_comparator);

  // Its tasks go to the application's main thread.
  bool ran = false;
  app->start([](platform::App&, const platform::RunEvent&) {});
  ASSERT_TRUE(updater.run_on_main_thread([&] { ran = true; }).has_value());
  // The task is queued, not run within the call; it runs when the shell works through its queue.
  // It holds `ran` by reference, so the queue must be drained before the test returns.
  EXPECT_FALSE(ran);
  shell->run_until_idle();
  EXPECT_TRUE(ran);
}

// ---- against the update host

class UpdateCheck : public ::testing::Test {
protected:
  void put(std::string_view path, const json& manifest) { host_.put(path, manifest.dump()); }

  // Must stay declared before host_: members are built in this order and destroyed in reverse, so
  // the directory exists before the host uses it and outlives it.
  testing::TempDir dir_;
  UpdateHost host_{dir_ / "www"};
};

TEST_F(UpdateCheck, AsksTheTemplatedPathAndGivesTheNewerRelease) {
  json manifest = flat("0.2.0");
  manifest["notes"] = "Faster start";
  manifest["pub_date"] = "2024-05-01T12:30:00Z";
  put("/updates/darwin/aarch64/0.1.0", manifest);

  auto found = build(builder({UpdateHost::url(ENDPOINT_PATH)})).check();
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  // The result has two layers: the outer tells whether the check succeeded, the inner whether
  // there is a newer release. Both are asserted before they are dereferenced.
  const Update& update = **found;
  EXPECT_EQ(update.version, "0.2.0");
  EXPECT_EQ(update.current_version, "0.1.0");
  EXPECT_EQ(update.target, "darwin");
  EXPECT_EQ(update.download_url.href(), archive_url("0.2.0.tar.gz"));
  EXPECT_EQ(update.signature, "c2lnbmF0dXJl");
  EXPECT_EQ(update.body, "Faster start");
  EXPECT_EQ(update.date->to_string(), "2024-05-01T12:30:00Z");
  EXPECT_EQ(update.raw_json, manifest);
  EXPECT_EQ(update.extract_path, "/Applications/Pelmora.app");
  EXPECT_EQ(update.app_name, "Pelmora");
  EXPECT_FALSE(update.timeout.has_value());

  const auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/updates/darwin/aarch64/0.1.0");
  EXPECT_EQ(requests[0].values("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].values("user-agent"), std::vector<std::string>{std::string(USER_AGENT)});
}

TEST_F(UpdateCheck, AProxyCarriesTheCheckUnlessNoProxyIsSet) {
  put("/updates/darwin/aarch64/0.1.0", flat("0.2.0"));
  auto found =
      build(builder({UpdateHost::url(ENDPOINT_PATH)}).proxy(url(host_.proxy_url()))).check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << found.error().text();
  auto requests = host_.requests();
  // The host logs the CONNECT that opens the tunnel as well as the request sent through it, so one
  // proxied check counts as two.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, UpdateHost::host_name() + ":443"); // the proxy's tunnel
  EXPECT_EQ(requests[1].path, "/updates/darwin/aarch64/0.1.0");

  // Forgets the logged requests but not the manifest, which the direct check below still finds
  // without a second put.
  host_.clear();
  auto direct =
      build(builder({UpdateHost::url(ENDPOINT_PATH)}).proxy(url(host_.proxy_url())).no_proxy())
          .check();
  ASSERT_TRUE(direct.has_value() && direct->has_value());
  requests = host_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/updates/darwin/aarch64/0.1.0");
}

TEST_F(UpdateCheck, OnlyAStrictlyNewerVersionIsAnUpdate) {
  struct Row {
    const char* current;
    const char* request_version; // as it stands in the request path
    const char* release;
    bool update;
    VersionComparator comparator;
  };
  // Accepts a lower version as well, which the default rule would refuse, so the 0.0.9 row shows
  // that the default is not applied on top.
  const auto not_equal = [](const SemVer& current, const RemoteRelease& release) {
    return release.version != current;
  };
  // A pre-release sorts below its own release but above earlier ones: 0.1.0-beta.1 is no update
  // for 0.1.0, while 0.1.1-beta.1 is.
  const std::vector<Row> rows = {
      {"0.1.0", "0.1.0", "0.1.0", false, nullptr},
      {"0.1.0", "0.1.0", "0.1.0-beta.1", false, nullptr},
      {"0.1.0", "0.1.0", "0.0.9", false, nullptr},
      {"0.1.0", "0.1.0", "0.1.1-beta.1", true, nullptr},
      {"0.1.0", "0.1.0", "0.1.0+build.2", true, nullptr}, // build metadata breaks the tie
      {"0.1.0", "0.1.0", "1.0.0", true, nullptr},
      {"1.2.3+build.5", "1.2.3%2Bbuild.5", "1.2.4", true, nullptr},
      {"0.1.0", "0.1.0", "0.0.9", true, not_equal}, // a comparator alone decides
      {"0.1.0", "0.1.0", "0.1.0", false, not_equal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.current) + " -> " + row.release);
    host_.clear();
    // Each row overwrites or adds the manifest for its own current version, so an earlier row's
    // release is not served in its place.
    put(std::string("/updates/darwin/aarch64/") + row.request_version, flat(row.release));
    auto b = builder({UpdateHost::url(ENDPOINT_PATH)}, row.current);
    if (row.comparator) b = std::move(b).version_comparator(row.comparator);
    auto found = build(std::move(b)).check();
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->has_value(), row.update);
    if (row.update) {
      EXPECT_EQ((*found)->version, row.release);
    }
    // Checked for rows without an update too, so a "no update" answer is known to come from a
    // request for the right path.
    EXPECT_EQ(host_.requests().at(0).path,
              std::string("/updates/darwin/aarch64/") + row.request_version);
  }
}

TEST_F(UpdateCheck, PlatformKeyFallbacks) {
  struct Row {
    const char* name;
    json manifest;
    std::optional<std::string> target;
    std::string chosen; // the archive name chosen, or empty for a failure
    std::optional<Kind> failure;
  };
  // Without a target, darwin-aarch64-app is tried before darwin-aarch64. The "not newer" row fails
  // too, so the platform is looked up before versions are compared. A target that is set is the
  // whole key and has no fallback: darwin-universal fails even though darwin-aarch64 is present.
  const std::vector<Row> rows = {
      {"both keys",
       per_platform("0.2.0", {"darwin-aarch64", "darwin-aarch64-app"}),
       {},
       "darwin-aarch64-app.tar.gz",
       {}},
      {"second key only",
       per_platform("0.2.0", {"darwin-aarch64"}),
       {},
       "darwin-aarch64.tar.gz",
       {}},
      {"another machine only",
       per_platform("0.2.0", {"darwin-x86_64"}),
       {},
       "",
       Kind::FallbacksMissing},
      {"another machine, not newer",
       per_platform("0.1.0", {"darwin-x86_64"}),
       {},
       "",
       Kind::FallbacksMissing},
      {"no platforms", per_platform("0.2.0", {}), {}, "", Kind::FallbacksMissing},
      {"flat", flat("0.2.0"), {}, "0.2.0.tar.gz", {}},
      {"target set",
       per_platform("0.2.0", {"darwin-aarch64", "darwin-universal"}),
       "darwin-universal",
       "darwin-universal.tar.gz",
       {}},
      {"target missing", per_platform("0.2.0", {"darwin-aarch64"}), "darwin-universal", "",
       Kind::PlatformMissing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A target that is set also fills {{target}} in the request path, so the manifest has to lie
    // under that word.
    const std::string word = row.target.value_or("darwin");
    put("/updates/" + word + "/aarch64/0.1.0", row.manifest);
    auto b = builder({UpdateHost::url(ENDPOINT_PATH)});
    if (row.target) b = std::move(b).target(*row.target);
    auto found = build(std::move(b)).check();
    if (row.failure) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind(), *row.failure);
      if (*row.failure == Kind::FallbacksMissing) {
        EXPECT_EQ(found.error().text(), "None of the fallback platforms `[\"darwin-aarch64-app\", "
                                        "\"darwin-aarch64\"]` were found in the response "
                                        "`platforms` object");
      } else {
        EXPECT_EQ(found.error().detail(), *row.target);
      }
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->download_url.href(), archive_url(row.chosen));
    // The update keeps the plain target word, not the key chosen: "darwin" even when the
    // darwin-aarch64-app entry was used.
    EXPECT_EQ((*found)->target, word);
  }
}

TEST_F(UpdateCheck, EndpointsAreAskedInTurn) {
  const std::string good = flat("0.2.0").dump();
  const std::string no_url = R"({"version":"0.2.0","signature":"c2ln"})";
  const std::string no_signature = R"({"version":"0.2.0","url":"https://updates.pelmora.app/a"})";
  struct Row {
    const char* name;
    // Used up one per request, in order; later requests are served normally. In the first row the
    // 500 meets the first endpoint, the second has no body and gives 404, and the third answers.
    std::vector<std::string> faults;
    std::vector<std::optional<std::string>> bodies; // one endpoint each; none: 404
    std::optional<Kind> failure;                    // none: the check answers
    bool update;
    std::size_t asked;
  };
  // A failed connection, a status without success or JSON of the wrong shape moves on to the next
  // endpoint; a 204 or a body that is not JSON ends the check. A bad status leaves an earlier
  // error standing: "drop" then 503 ends as Request, while 500 then a redirect ends as NoRelease.
  const std::vector<Row> rows = {
      {"500, 404, good", {"status 500"}, {good, std::nullopt, good}, {}, true, 3},
      {"unreachable, then 503", {"drop", "status 503"}, {good, good}, Kind::Request, false, 2},
      {"204 ends at once", {"status 204"}, {good, good}, {}, false, 1},
      {"wrong shape, then good", {}, {no_url, good}, {}, true, 2},
      {"both wrong shape: the last error", {}, {no_url, no_signature}, Kind::Json, false, 2},
      {"not JSON ends the check", {}, {"not json", good}, Kind::Json, false, 1},
      {"no success at all", {"status 500", "redirect"}, {good, good}, Kind::NoRelease, false, 2},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    host_.clear();
    std::vector<std::string> endpoints;
    for (std::size_t e = 0; e < row.bodies.size(); ++e) {
      // Row and endpoint numbers keep the paths apart, so a body from an earlier row cannot stand
      // in for one that must be a 404.
      const std::string base = "/r" + std::to_string(r) + "/e" + std::to_string(e) + "/";
      endpoints.push_back(UpdateHost::url(base + "{{current_version}}"));
      if (row.bodies[e]) host_.put(base + "0.1.0", *row.bodies[e]);
    }
    for (const auto& fault : row.faults)
      host_.fault(fault);
    auto found = build(builder(endpoints)).check();
    // Compared before the failure branch, so the number of endpoints asked is checked for failing
    // rows as well.
    EXPECT_EQ(host_.requests().size(), row.asked);
    if (row.failure) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind(), *row.failure) << found.error().text();
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->has_value(), row.update);
  }
  // Of two wrong shapes the last one's message is reported.
  host_.put("/w/a/0.1.0", no_url);
  // The last row's two requests used up its two faults, so both of these manifests are served as
  // put.
  host_.put("/w/b/0.1.0", no_signature);
  auto last = build(builder({UpdateHost::url("/w/a/{{current_version}}"),
                             UpdateHost::url("/w/b/{{current_version}}")}))
                  .check();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().text(), "the `signature` field was not set on the updater response");
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// caller goes on with its next row.
void expect_read_or_refused(const UpdateResult<std::optional<Update>>& found, bool read) {
  if (read) {
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_TRUE(found->has_value());
    return;
  }
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), Kind::Io);
  // The bound's own InvalidData error arrives wrapped in an Io error, so both levels are checked.
  EXPECT_EQ(found.error().cause_kind(), ErrorKind::InvalidData);
  EXPECT_EQ(found.error().text(), "updater metadata exceeds size limit");
}

TEST_F(UpdateCheck, ManifestBoundAnnouncedOrRead) {
  const std::string manifest = flat("0.2.0").dump();
  // Trailing spaces keep the JSON valid at any length. The size must not be below the manifest's
  // own, or the unsigned subtraction would wrap round.
  const auto padded = [&](std::size_t size) {
    return manifest + std::string(size - manifest.size(), ' ');
  };
  struct Row {
    std::size_t size;
    const char* fault; // nullptr: announced with its length
    bool read;
  };
  // The limit itself is allowed and one byte more is not, whether the length is announced or only
  // found by reading.
  const std::vector<Row> rows = {
      {MANIFEST_LIMIT, nullptr, true},
      {MANIFEST_LIMIT, "unannounced", true},
      {MANIFEST_LIMIT + 1, nullptr, false},
      {MANIFEST_LIMIT + 1, "unannounced", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + (row.fault ? " unannounced" : " announced"));
    host_.put("/updates/darwin/aarch64/0.1.0", padded(row.size));
    if (row.fault) host_.fault(row.fault);
    auto found = build(builder({UpdateHost::url(ENDPOINT_PATH)})).check();
    expect_read_or_refused(found, row.read);
  }
  // A larger announced length is refused before the body is read: this body is small.
  host_.put("/updates/darwin/aarch64/0.1.0", manifest);
  // The body alone would pass, so a refusal can only come from the announced length.
  host_.fault("length " + std::to_string(MANIFEST_LIMIT + 1));
  expect_read_or_refused(build(builder({UpdateHost::url(ENDPOINT_PATH)})).check(), false);

  // A body that never ends: reading stops at the bound, and the host could write little more than
  // the bound and what the sockets buffer before the connection was closed.
  host_.clear();
  host_.fault("endless");
  auto endless = build(builder({UpdateHost::url(ENDPOINT_PATH)})).check();
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().text(), "updater metadata exceeds size limit");
  std::optional<std::uint64_t> sent;
  // The byte count appears some time after the check has returned, so the log is asked again every
  // 50 ms, for about 5 seconds at most.
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = host_.requests().at(0).sent;
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sent.has_value());
  // 32 << 20 is 33,554,432 bytes, a loose ceiling that leaves room for what the sockets buffer.
  EXPECT_LT(*sent, std::uint64_t{32} << 20);
}

TEST_F(UpdateCheck, StallsEndWithinTheShortLimit) {
  put("/updates/darwin/aarch64/0.1.0", flat("0.2.0"));
  const auto short_stall = [](ClientSettings s) {
    s.limits.stall = testing::scaled(1s);
    return s;
  };
  // No head: the request failed; with no later endpoint that is the check's error.
  host_.fault("stall-head");
  auto head =
      build(builder({UpdateHost::url(ENDPOINT_PATH)}).configure_client(short_stall)).check();
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), Kind::Request);

  // A body that stops: a failed read ends the check, the second endpoint is not asked.
  host_.clear();
  host_.fault("stall-body 5");
  // Both endpoints have the same address, so the count of one request below is what shows that the
  // second was not tried.
  auto body = build(builder({UpdateHost::url(ENDPOINT_PATH), UpdateHost::url(ENDPOINT_PATH)})
                        .configure_client(short_stall))
                  .check();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), Kind::Request);
  EXPECT_EQ(host_.requests().size(), 1u);
}

TEST_F(UpdateCheck, CallersHeadersAreSentAsSet) {
  put("/updates/darwin/aarch64/0.1.0", flat("0.2.0"));
  auto b = with_headers(
      builder({UpdateHost::url(ENDPOINT_PATH)}),
      {{"Accept", "application/vnd.pelmora.release+json"}, {"X-Trace", "1"}, {"x-trace", "2"}});
  ASSERT_TRUE(b.has_value());
  auto found = build(std::move(*b)).check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto request = host_.requests().at(0);
  // The caller's Accept stands alone: the default application/json is replaced, not sent beside
  // it.
  EXPECT_EQ(request.values("accept"),
            std::vector<std::string>{"application/vnd.pelmora.release+json"});
  EXPECT_EQ(request.values("x-trace"), std::vector<std::string>{"2"});
  // The update carries the updater's headers for its download.
  EXPECT_EQ((*found)->headers.size(), 2u);
}

} // namespace
} // namespace pelmora::updater

#endif

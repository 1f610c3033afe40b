/*
 * Runs two Python helpers for provisioning tests: one makes a runtime fixture on disk, described
 * by a fixture.json that is loaded into a RuntimeFixture, and the other is a download host kept
 * running as a child process. DownloadHost speaks to its child over two pipes, one line out and
 * one line back, and points the HTTPS client's test port at it for as long as the object lives.
 * Failures of either helper surface as exceptions.
 */
#include "support/provision_kit.h"

#ifdef PELMORA_TEST_BUILD

#include "base/file_io.h"
#include "base/https_client.h"
#include "base/https_test_config.h"
#include "provision/catalog.h"
#include "support/python_child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::testing {

namespace fs = std::filesystem;

namespace {

// A signal may interrupt the wait, so EINTR tries again; without that the child could be left
// unreaped and its status read as 0, a success.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string fake(std::string_view name) {
  return std::string(PELMORA_FAKES_DIR) + "/" + std::string(name);
}

} // namespace

RuntimeFixture RuntimeFixture::make(const fs::path& out, const std::vector<std::string>& options) {
  // The fixture is made for the same host name that DownloadHost serves. The caller's options go
  // last, after the fixed arguments.
  std::vector<std::string> args{fake("make_runtime_fixture.py"), "--out", out.string(), "--host",
                                DownloadHost::host_name()};
  args.insert(args.end(), options.begin(), options.end());
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn_python(args, -1, null_out);
  ::close(null_out);
  int status = wait_for(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("make_runtime_fixture.py failed");
  return load(out / "fixture.json");
}

std::optional<RuntimeFixture> RuntimeFixture::compiled_in() {
  const fs::path file = fs::path(PELMORA_BINARY_DIR) / "fixture-runtime" / "fixture.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  RuntimeFixture f = load(file);
  // A fixture left by another build may carry a different catalog; it is used when its text equals
  // the compiled one exactly, and otherwise counts as absent.
  if (f.catalog_text != prerequisites::compiled_catalog_text()) return std::nullopt;
  return f;
}

RuntimeFixture RuntimeFixture::load(const fs::path& fixture_json) {
  auto text = read_file(fixture_json);
  if (!text) throw std::runtime_error("no fixture.json");
  // With exceptions off, malformed text gives a discarded value, which is turned into an error
  // here. A missing or mistyped field still throws from get.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("bad fixture.json");
  RuntimeFixture f;
  f.root = doc["root"].get<std::string>();
  f.catalog_file = doc["catalog"].get<std::string>();
  f.catalog_text = read_file(f.catalog_file).value_or("");
  f.target = doc["target"].get<std::string>();
  f.runtime_name = doc["runtime_name"].get<std::string>();
  f.bundle_sha256 = doc["bundle_sha256"].get<std::string>();
  f.source_manifest_sha256 = doc["source_manifest_sha256"].get<std::string>();
  f.manifest = doc["manifest"].get<std::string>();
  for (const auto& a : doc["artifacts"])
    f.parts.push_back({a["id"].get<std::string>(), a["url"].get<std::string>(),
                       a["size"].get<std::uint64_t>(), a["sha256"].get<std::string>(),
                       a["path"].get<std::string>()});
  return f;
}

DownloadHost::DownloadHost(const fs::path& root, const fs::path& ca) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these ends out of programs started later; a stray copy of the write end
  // would stop the host from seeing the end of its input.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = spawn_python({fake("download_host.py"), "--root", root.string(), "--ca-dir", ca.string(),
                       "--host", host_name()},
                      to_child[0], from_child[1]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  to_host_ = ::fdopen(to_child[1], "w");
  from_host_ = ::fdopen(from_child[0], "r");
  // The empty command sends nothing and just reads the line the host prints on starting. "port
  // 40123" gives 40123 after its first five characters are dropped; a host that died gives an
  // empty line and the throw below.
  std::string first = command("");
  if (!first.starts_with("port ")) throw std::runtime_error("download host did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  https::test_seam::set_loopback_port(port_);
}

// The order matters: the host's input must close before the wait, or both sides would wait on each
// other. The client's port goes back to its default last.
DownloadHost::~DownloadHost() {
  // End of its input ends the host.
  if (to_host_ != nullptr) std::fclose(to_host_);
  if (pid_ > 0) wait_for(pid_);
  if (from_host_ != nullptr) std::fclose(from_host_);
  https::test_seam::set_loopback_port(https::test_config::DEFAULT_PORT);
}

// Every command must have its single answer line read before the next is sent, or later answers
// would be matched to the wrong command. The flush pushes the line out of the stdio buffer before
// blocking on the answer. End of output gives an empty string.
std::string DownloadHost::command(const std::string& line) {
  if (!line.empty()) {
    std::fputs((line + "\n").c_str(), to_host_);
    std::fflush(to_host_);
  }
  char* buffer = nullptr;
  std::size_t size = 0;
  // getline allocates the buffer, even when it fails, so it is freed on both outcomes.
  ssize_t n = ::getline(&buffer, &size, from_host_);
  std::string answer = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  std::free(buffer);
  while (!answer.empty() && answer.back() == '\n')
    answer.pop_back();
  return answer;
}

void DownloadHost::fault(const std::string& spec) {
  if (command("fault " + spec) != "ok") throw std::runtime_error("fault refused: " + spec);
}

std::vector<HostRequest> DownloadHost::requests() {
  auto doc = nlohmann::json::parse(command("requests"), nullptr, false);
  std::vector<HostRequest> out;
  if (!doc.is_array()) throw std::runtime_error("bad request log");
  for (const auto& r : doc) {
    // The two headers stay empty unless the log holds a string for them, so a test can tell an
    // absent header from an empty one.
    HostRequest req{r["path"].get<std::string>(), std::nullopt, std::nullopt};
    if (r["range"].is_string()) req.range = r["range"].get<std::string>();
    if (r["accept_encoding"].is_string())
      req.accept_encoding = r["accept_encoding"].get<std::string>();
    out.push_back(std::move(req));
  }
  return out;
}

void DownloadHost::clear() {
  // The answer is dropped, but command() still reads it and so keeps the exchange in step.
  command("clear");
}

std::string DownloadHost::host_name() {
  return std::string(https::test_config::HOSTS[0]);
}

fs::path DownloadHost::ca_dir() {
  return fs::path(https::test_config::CA_FILE).parent_path();
}

std::string DownloadHost::url(std::string_view path) {
  return "https://" + host_name() + std::string(path);
}

} // namespace pelmora::testing

#endif

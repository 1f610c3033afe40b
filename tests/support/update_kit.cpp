/*
 * Drives the minisign and openssl commands to make signed fixtures, and runs the update host
 * double as a child process. Talk with the host is one line out on its stdin and one line back on
 * its stdout, strictly in turn, so each command must read its answer before the next is sent. The
 * constructor reads two start-up lines, the port and then the proxy port, before it points the
 * HTTPS client at the host. Destruction ends the child first and then restores the default port.
 */
#include "support/update_kit.h"

#ifdef PELMORA_TEST_BUILD

#include "base/file_io.h"
#include "base/https_client.h"
#include "base/https_test_config.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>

namespace pelmora::testing {

namespace fs = std::filesystem;

// host_name() takes HOSTS[1], so a shorter list has to stop the build here.
static_assert(https::test_config::HOSTS.size() >= 2,
              "PELMORA_TEST_HOSTS must name the update host after the download host");

namespace {

constexpr auto TOOL_DEADLINE = std::chrono::seconds(20);

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  Command command(program);
  command.args(args).stdin_to(Stdio::Null).stderr_to(Stdio::Null);
  // The tool has 20 seconds, and its stdin is null, so it cannot be answered if it prompts.
  auto out = run_capture(std::move(command), TOOL_DEADLINE);
  if (!out) throw std::runtime_error(program + " failed");
  return *out;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return *text;
}

} // namespace

// -W makes a key without a password, which lets sign() run unattended later. The folder must exist
// before minisign writes the pair into it.
SigningKey::SigningKey(const fs::path& dir) : secret_(dir / "key.secret") {
  fs::create_directories(dir);
  run_tool("minisign", {"-G", "-W", "-p", (dir / "key.pub").string(), "-s", secret_.string()});
  public_key_file_ = read_text(dir / "key.pub");
  public_key_ = openssl_base64(dir / "key.pub");
}

SigningKey::SigningKey(fs::path secret, const fs::path& pub) : secret_(std::move(secret)) {
  public_key_file_ = read_text(pub);
  public_key_ = openssl_base64(pub);
}

SigningKey SigningKey::of_the_build() {
  const fs::path dir = fs::path(PELMORA_BINARY_DIR) / "test-update-key";
  return SigningKey(dir / "update.key", dir / "update.pub");
}

std::string SigningKey::sign(const fs::path& file, Form form,
                             std::string_view trusted_comment) const {
  // The signature file stays beside the signed one: "app.tar" leaves "app.tar.minisig".
  const fs::path out = file.string() + ".minisig";
  std::vector<std::string> args = {"-S",         "-s",          secret_.string(),
                                   "-m",         file.string(), "-x",
                                   out.string(), "-t",          std::string(trusted_comment)};
  if (form == Form::Legacy) args.push_back("-l");
  run_tool("minisign", args);
  return openssl_base64(out);
}

std::string openssl_base64(const fs::path& file) {
  std::string text = run_tool("openssl", {"base64", "-A", "-in", file.string()});
  // Callers compare or embed the text as a single value, so a line end after it must not remain.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::vector<std::string> UpdateRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  // Names are compared exactly, so "Range" finds nothing where "range" was logged. Repeated
  // headers keep their order.
  for (const auto& [key, value] : headers)
    if (key == name) out.push_back(value);
  return out;
}

UpdateHost::UpdateHost(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_);
  Command python("/usr/bin/python3");
  python
      .args({std::string(PELMORA_FAKES_DIR) + "/update_host.py", "--root", root_.string(),
             "--ca-dir", fs::path(https::test_config::CA_FILE).parent_path().string(), "--host",
             host_name(), "--proxy"})
      .stdin_to(Stdio::Pipe)
      .stdout_to(Stdio::Pipe);
  auto child = python.spawn();
  if (!child) throw std::runtime_error("cannot start update_host.py: " + child.error().message);
  child_.emplace(std::move(*child));
  // An empty command sends nothing and only reads, which is how the two lines the host writes
  // unasked are taken.
  const std::string first = command("");
  if (!first.starts_with("port ")) throw std::runtime_error("update host did not start");
  // "port " is five characters, so "port 40123" gives 40123; "proxy " below is six.
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  const std::string second = command("");
  if (!second.starts_with("proxy ")) throw std::runtime_error("update host gave no proxy port");
  proxy_port_ = static_cast<std::uint16_t>(std::stoi(second.substr(6)));
  // This comes last, so a start that throws leaves the client's port mapping untouched.
  https::test_seam::set_loopback_port(port_);
}

UpdateHost::~UpdateHost() {
  // End of its input ends the host.
  child_->stdin_pipe().reset();
  (void)child_->wait();
  // The mapping is process-wide; without this, later requests would still go to the port of the
  // ended host.
  https::test_seam::set_loopback_port(https::test_config::DEFAULT_PORT);
}

std::string UpdateHost::command(const std::string& line) {
  if (!line.empty() && !write_all(child_->stdin_pipe().get(), line + "\n"))
    throw std::runtime_error("update host has gone");
  std::string answer;
  char c = 0;
  while (true) {
    // Single-byte reads never take bytes of a following answer. An interrupted read is tried
    // again, while end of stream or an error returns what has come so far, possibly nothing.
    const ssize_t n = ::read(child_->stdout_pipe().get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    answer += c;
  }
  return answer;
}

std::string UpdateHost::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port_) + "/";
}

void UpdateHost::put(std::string_view path, std::string_view bytes) const {
  // An absolute right-hand path would replace root_ in the join, so the leading slash is dropped:
  // "/updates/a" lands in root_/updates/a.
  const fs::path file = root_ / fs::path(path).relative_path();
  fs::create_directories(file.parent_path());
  if (!write_file(file, bytes)) throw std::runtime_error("cannot write " + file.string());
}

void UpdateHost::fault(const std::string& what) {
  if (command("fault " + what) != "ok") throw std::runtime_error("fault refused: " + what);
}

void UpdateHost::release() {
  if (command("release") != "ok") throw std::runtime_error("release refused");
}

std::vector<UpdateRequest> UpdateHost::requests() {
  // Parsing without exceptions turns bad text, including the empty answer of a host that has gone,
  // into a value that is no array, so both end in the same error.
  auto doc = nlohmann::json::parse(command("requests"), nullptr, false);
  if (!doc.is_array()) throw std::runtime_error("bad request log");
  std::vector<UpdateRequest> out;
  for (const auto& r : doc) {
    UpdateRequest request{r["path"].get<std::string>(), {}, std::nullopt};
    for (const auto& h : r["headers"])
      request.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    // `sent` stays empty while the log holds no number for it, which keeps an unfinished answer
    // apart from one of 0 bytes.
    if (r["sent"].is_number()) request.sent = r["sent"].get<std::uint64_t>();
    out.push_back(std::move(request));
  }
  return out;
}

void UpdateHost::clear() {
  // The answer is read though it is not used; left in the pipe, it would be taken for the reply to
  // the next command.
  command("clear");
}

std::string UpdateHost::host_name() {
  return std::string(https::test_config::HOSTS[1]);
}

std::string UpdateHost::url(std::string_view path) {
  return "https://" + host_name() + std::string(path);
}

} // namespace pelmora::testing

#endif

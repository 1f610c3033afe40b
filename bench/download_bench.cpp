// Pinned download of a large artifact from the local HTTPS download host double, against `curl -o`
// followed by `sha256sum`, in one run. Prints the wall times of each round's best and their ratios.

#include "base/digest.h"
#include "base/file_io.h"
#include "base/https_test_config.h"
#include "provision/download.h"
#include "support/provision_kit.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pelmora::testing::DownloadHost;
using Clock = std::chrono::steady_clock;

// User plus system CPU seconds of this process (RUSAGE_SELF) or its waited-for children.
double cpu_seconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Runs a command with its output to /dev/null; answers its wall time in seconds, or -1 on failure.
double timed_command(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Incompressible bytes, quickly: a xorshift stream.
std::string make_payload(const fs::path& path, std::uint64_t mib) {
  auto fd = pelmora::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return {};
  pelmora::Sha256 hash;
  std::vector<std::uint64_t> block((std::size_t(1) << 20) / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    hash.update(bytes);
    if (!pelmora::write_all(fd->get(), bytes)) return {};
  }
  return hash.finish_hex();
}

} // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::stoi(argv[i + 1]);
  }
  const fs::path work = fs::path(PELMORA_BINARY_DIR) / "bench-work";
  fs::remove_all(work);
  const fs::path folder = work / "root/v1/darwin-arm64";
  fs::create_directories(folder);

  std::printf("making a %llu MiB artifact…\n", static_cast<unsigned long long>(mib));
  const std::string sha = make_payload(folder / "payload", mib);
  if (sha.empty()) return 1;
  const std::string path = "/v1/darwin-arm64/" + sha + ".tar.gz";
  fs::rename(folder / "payload", work / "root" / path.substr(1));
  const std::uint64_t size = mib << 20;
  pelmora::prerequisites::Artifact artifact{
      "runtime-darwin-arm64-001", "darwin-arm64", DownloadHost::url(path), size, sha, "MIT"};
  auto catalog = pelmora::prerequisites::Catalog::from_artifacts({artifact});
  if (!catalog) {
    std::fprintf(stderr, "catalog: %s\n", catalog.error().message.c_str());
    return 1;
  }

  DownloadHost host(work / "root");
  const std::string port = std::to_string(host.port());
  const std::string host_name = DownloadHost::host_name();
  const std::string curl_url = "https://" + host_name + ":" + port + path;
  const std::string ca = std::string(pelmora::https::test_config::CA_FILE);
  const fs::path curl_out = work / "curl.out";
  auto curl = [&] {
    return timed_command({"curl", "-sS", "--fail", "--cacert", ca, "--resolve",
                          host_name + ":" + port + ":127.0.0.1", "-o", curl_out.string(),
                          curl_url});
  };
  if (curl() < 0) { // also warms the host's page cache
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }

  double best_ours = 1e9, best_curl = 1e9, best_sum = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const fs::path staging = work / "staging";
    fs::remove_all(staging);
    auto client = pelmora::prerequisites::OfficialHttp::create();
    if (!client) return 1;
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    auto staged = pelmora::prerequisites::stage_retrying(*catalog, artifact.id, artifact.target,
                                                         staging, *client, {}, {});
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    if (!staged) {
      std::fprintf(stderr, "download: %s\n", staged.error().message.c_str());
      return 1;
    }
    fs::remove_all(staging);

    fs::remove(curl_out);
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    double c = curl();
    const double curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    double s = timed_command({"sha256sum", curl_out.string()});
    if (c < 0 || s < 0) return 1;
    std::printf("round %d: ours %.3f s (cpu %.3f s), curl %.3f s (cpu %.3f s), sha256sum %.3f s\n",
                round + 1, ours, ours_cpu, c, curl_cpu, s);
    best_ours = std::min(best_ours, ours);
    best_curl = std::min(best_curl, c);
    best_sum = std::min(best_sum, c + s);
  }
  fs::remove_all(work);

  std::printf("best: ours %.3f s, curl %.3f s, curl + sha256sum %.3f s\n", best_ours, best_curl,
              best_sum);
  std::printf("ours / (curl + sha256sum) = %.2f (goal <= 0.80)\n", best_ours / best_sum);
  std::printf("ours / curl = %.2f (goal <= 1.10)\n", best_ours / best_curl);
  return 0;
}

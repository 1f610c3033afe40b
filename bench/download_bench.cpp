// Pinned download of a large artifact from the local HTTPS download host double, in paired rounds
// against the same work done by standard tools: `curl -o` of the file, then `sync <file>` (an fsync
// of it, as ours makes its part file durable before naming it final) and `openssl dgst -sha256` of
// it, as ours reads its flushed part file back to hash it (goal: ours / that <= 0.80). Ours' time
// for that reading back is printed beside it. Plain `curl -o`, which neither flushes nor hashes, is
// printed beside it. Each round runs the three back to back, in an order that turns from round to
// round, each starting with everything flushed (untimed); a ratio is formed within a round, and min
// / median / max are over the rounds.
//
// Usage: bench_download [--mib N] [--rounds N] [--work DIR]
//   --work  where the artifact, the host's files and the downloads go (default: the build tree's
//           bench-work); removed at the end

#include "base/digest.h"
#include "base/file_io.h"
#include "base/https_test_config.h"
#include "bench_rounds.h"
#include "provision/download.h"
#include "support/provision_kit.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::show;
using bench::spread_of;
using pelmora::testing::DownloadHost;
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
  int rounds = 5;
  fs::path work = fs::path(PELMORA_BINARY_DIR) / "bench-work";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--work") == 0) work = fs::absolute(argv[i + 1]);
  }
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
  const std::vector<std::string> curl = {"curl",
                                         "-sS",
                                         "--fail",
                                         "--cacert",
                                         ca,
                                         "--resolve",
                                         host_name + ":" + port + ":127.0.0.1",
                                         "-o",
                                         curl_out.string(),
                                         curl_url};
  if (bench::run_timed(curl).wall < 0) { // also warms the host's page cache
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  const fs::path staging = work / "staging";
  auto clear = [&] {
    fs::remove_all(staging);
    fs::remove(curl_out);
    bench::must_run("sync");
  };

  struct Side {
    const char* name;
    std::function<bench::Timed()> run;
    std::vector<double> wall, cpu;
  };
  // The durable peer's three steps in the last round, printed with the round.
  double peer_steps[3] = {};
  // Ours in the last round: the reading back of the flushed part file to hash it, up to its rename.
  double read_back = 0;
  std::vector<double> read_backs;
  bench::Clock::time_point read_back_start;
  pelmora::prerequisites::test_seam::set_read_back_hook(
      [&](const fs::path&) { read_back_start = bench::Clock::now(); });
  std::vector<Side> sides = {
      {"ours",
       [&] {
         auto client = pelmora::prerequisites::OfficialHttp::create();
         if (!client) std::exit(1);
         const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
         auto start = bench::Clock::now();
         auto staged = pelmora::prerequisites::stage_retrying(
             *catalog, artifact.id, artifact.target, staging, *client, {}, {});
         bench::Timed t{bench::seconds_since(start), bench::cpu_seconds(RUSAGE_SELF) - cpu_before};
         read_back = bench::seconds_since(read_back_start);
         read_backs.push_back(read_back);
         if (!staged) {
           std::fprintf(stderr, "download: %s\n", staged.error().message.c_str());
           std::exit(1);
         }
         return t;
       },
       {},
       {}},
      {"curl + sync + openssl",
       [&] {
         bench::Timed c = bench::run_timed(curl);
         bench::Timed f = bench::run_timed({"sync", curl_out.string()});
         bench::Timed h = bench::run_timed({"openssl", "dgst", "-sha256", curl_out.string()});
         if (c.wall < 0 || f.wall < 0 || h.wall < 0) return bench::Timed{};
         peer_steps[0] = c.wall, peer_steps[1] = f.wall, peer_steps[2] = h.wall;
         return bench::Timed{c.wall + f.wall + h.wall, c.cpu + f.cpu + h.cpu};
       },
       {},
       {}},
      {"curl -o", [&] { return bench::run_timed(curl); }, {}, {}},
  };

  std::printf("%llu MiB over loopback HTTPS, %d rounds; load %s\n",
              static_cast<unsigned long long>(mib), rounds, bench::load_average().c_str());
  std::vector<double> vs_durable, vs_curl;
  for (int round = 0; round < rounds; ++round) {
    double wall[3] = {};
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % sides.size();
      clear();
      bench::Timed t = sides[i].run();
      if (t.wall < 0) {
        std::fprintf(stderr, "%s failed\n", sides[i].name);
        return 1;
      }
      sides[i].wall.push_back(t.wall);
      sides[i].cpu.push_back(t.cpu);
      wall[i] = t.wall;
    }
    vs_durable.push_back(wall[0] / wall[1]);
    vs_curl.push_back(wall[0] / wall[2]);
    std::printf(
        "  round %d: ours %.3f s (%.3f reading back), curl + sync + openssl %.3f s (%.3f + %.3f + "
        "%.3f), curl -o %.3f s; %.2f, %.2f (load %s)\n",
        round + 1, wall[0], read_back, wall[1], peer_steps[0], peer_steps[1], peer_steps[2],
        wall[2], vs_durable.back(), vs_curl.back(), bench::load_average().c_str());
    std::fflush(stdout);
  }
  fs::remove_all(work);

  std::printf("download, min / median / max over %d rounds:\n", rounds);
  for (const Side& side : sides)
    std::printf("  %-24s %s s (CPU %s s)\n", side.name, show(spread_of(side.wall)).c_str(),
                show(spread_of(side.cpu), "%.2f").c_str());
  std::printf("  %-24s %s s\n", "ours: reading back", show(spread_of(read_backs)).c_str());
  std::printf("  %-24s %s  (goal: median <= 0.80)\n", "ours / curl+sync+openssl",
              show(spread_of(vs_durable), "%.2f").c_str());
  std::printf("  %-24s %s\n", "ours / curl -o", show(spread_of(vs_curl), "%.2f").c_str());
  std::printf("load at the end: %s\n", bench::load_average().c_str());
  return 0;
}

// The update's bundle swap against the standard tools, on a release of about 200 MiB, in paired
// rounds:
//   ours        Update::install_inner: unpack beside the target and two renames
//   standard    tar -xzf of the same archive into a fresh folder, then mv of the old bundle aside,
//               mv of the new one into place and rm of the old one
// Both read the archive from memory or the warm page cache and start from a flushed page cache
// state (`sync`, untimed). Each round runs both sides back to back, in an order that turns from round
// to round; the ratio ours / standard is formed within a round (goal: at most 1.1x) and min /
// median / max are over the rounds. CPU seconds are printed beside the wall times.
//
// Usage: bundle_swap_bench [--work DIR] [--mib N] [--rounds N]
//   --work    where the release and the swaps go (default: the build tree's bench-swap)

#include "bench_rounds.h"
#include "update/update.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelmora;
using bench::Clock;
using bench::quoted;
using bench::seconds_since;
using bench::show;
using bench::spread_of;

namespace {

// A bundle of `mib` MiB in files of 64 KiB to 8 MiB, half of them compressible text, half random.
void make_release(const fs::path& bundle, std::size_t mib) {
  std::mt19937_64 random(42);
  const std::size_t total = mib << 20;
  std::size_t made = 0;
  for (int i = 0; made < total; ++i) {
    const std::size_t size =
        std::min<std::size_t>(total - made, (std::size_t{64} << 10) << (i % 8));
    std::string bytes(size, '\0');
    if (i % 2 == 0) {
      for (auto& c : bytes)
        c = static_cast<char>(random());
    } else {
      for (std::size_t j = 0; j < size; ++j)
        bytes[j] = "Pelmora release text "[j % 21];
    }
    const auto path = bundle / "Contents" / "Resources" / ("part" + std::to_string(i / 20)) /
                      ("file" + std::to_string(i) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    made += size;
  }
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "MacOS" / "pelmora") << "#!/bin/sh\n";
}

// Bytes in the regular files of a tree: both sides must leave the whole release in place.
std::uintmax_t tree_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

} // namespace

int main(int argc, char** argv) {
  fs::path work = fs::path(PELMORA_BENCH_WORK_ROOT) / "bench-swap";
  std::size_t mib = 200;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--work") == 0) work = argv[i + 1];
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  fs::remove_all(work);
  fs::create_directories(work);
  work = fs::absolute(work);
  make_release(work / "src" / "Pelmora.app", mib);
  const auto archive_path = work / "release.tar.gz";
  bench::must_run("tar -czf " + quoted(archive_path) + " -C " + quoted(work / "src") +
                  " Pelmora.app");
  std::ifstream in(archive_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string archive = buffer.str();

  const std::uintmax_t release_bytes = tree_bytes(work / "src" / "Pelmora.app");

  const auto apps = work / "Applications";
  const auto target = apps / "Pelmora.app";
  const auto check_swapped = [&](const char* side) {
    if (tree_bytes(target) != release_bytes) {
      std::fprintf(stderr, "%s left %ju bytes in the bundle, not %ju\n", side, tree_bytes(target),
                   release_bytes);
      std::exit(1);
    }
  };
  const auto fresh_target = [&] {
    fs::remove_all(apps);
    fs::create_directories(target / "Contents" / "MacOS");
    std::ofstream(target / "Contents" / "MacOS" / "pelmora") << "old\n";
    bench::must_run("sync");
  };
  const auto ours = [&]() -> bench::Timed {
    fresh_target();
    updater::Update update{.extract_path = target,
                           .version = "0.2.0",
                           .download_url = Url::parse("https://updates.pelmora.app/a").value()};
    const double cpu_before = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const auto installed = update.install_inner(archive);
    bench::Timed t{seconds_since(start), bench::cpu_seconds(RUSAGE_SELF) +
                                             bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().text().c_str());
      std::exit(1);
    }
    check_swapped("ours");
    return t;
  };
  const auto standard = [&] {
    fresh_target();
    const auto fresh = apps / ".unpack";
    const auto t = bench::run_shell(
        "mkdir " + quoted(fresh) + " && tar -xzf " + quoted(archive_path) + " -C " +
        quoted(fresh) + " && mv " + quoted(target) + " " + quoted(apps / ".old") + " && mv " +
        quoted(fresh / "Pelmora.app") + " " + quoted(target) + " && rm -rf " +
        quoted(apps / ".old") + " " + quoted(fresh));
    if (t.wall < 0) {
      std::fprintf(stderr, "tar -xzf + mv failed\n");
      std::exit(1);
    }
    check_swapped("tar -xzf + mv");
    return t;
  };

  std::printf("bundle swap of %zu MiB (archive %.1f MiB) in %s; %d rounds; load %s\n", mib,
              static_cast<double>(archive.size()) / (1 << 20), work.c_str(), rounds,
              bench::load_average().c_str());
  std::vector<double> ratios, ours_wall, standard_wall;
  for (int round = 0; round < rounds; ++round) {
    bench::Timed a, b;
    if (round % 2 == 0) {
      a = ours();
      b = standard();
    } else {
      b = standard();
      a = ours();
    }
    ratios.push_back(a.wall / b.wall);
    ours_wall.push_back(a.wall);
    standard_wall.push_back(b.wall);
    std::printf("round %d: ours %.3f s (cpu %.2f s), tar -xzf + mv %.3f s (cpu %.2f s), ratio "
                "%.2f; load %s\n",
                round + 1, a.wall, a.cpu, b.wall, b.cpu, a.wall / b.wall,
                bench::load_average().c_str());
  }
  std::printf("ours %s s, tar -xzf + mv %s s\n", show(spread_of(ours_wall)).c_str(),
              show(spread_of(standard_wall)).c_str());
  std::printf("ours / (tar -xzf + mv): %s (goal: at most 1.1)\n",
              show(spread_of(ratios), "%.2f").c_str());
  fs::remove_all(work);
  return 0;
}

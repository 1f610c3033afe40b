// The update's bundle swap against the standard tools, on a release of about 200 MiB:
//   ours        Update::install_inner: unpack beside the target and two renames
//   standard    tar -xzf of the same archive into a fresh folder, then mv of the old bundle aside
//               and mv of the new one into place
// Both read the archive from memory or the warm page cache; the ratio is ours / standard (goal: at
// most 1.1x). Every figure is the median of a few runs.
//
// Usage: bundle_swap_bench [work folder] [MiB] [runs]

#include "update/update.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelmora;

namespace {

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("build/dev/bench-swap");
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 200;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;

  fs::remove_all(work);
  make_release(work / "src" / "Pelmora.app", mib);
  const auto archive_path = work / "release.tar.gz";
  run_or_die("tar -czf " + quoted(archive_path) + " -C " + quoted(work / "src") + " Pelmora.app");
  std::ifstream in(archive_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string archive = buffer.str();

  const auto apps = work / "Applications";
  const auto target = apps / "Pelmora.app";
  const auto fresh_target = [&] {
    fs::remove_all(apps);
    fs::create_directories(target / "Contents" / "MacOS");
    std::ofstream(target / "Contents" / "MacOS" / "pelmora") << "old\n";
    run_or_die("sync");
  };

  std::vector<double> ours, standard;
  for (int run = 0; run < runs; ++run) {
    fresh_target();
    updater::Update update{.extract_path = target,
                           .version = "0.2.0",
                           .download_url = Url::parse("https://updates.pelmora.app/a").value()};
    auto start = std::chrono::steady_clock::now();
    const auto installed = update.install_inner(archive);
    ours.push_back(seconds_since(start));
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().text().c_str());
      return 1;
    }

    fresh_target();
    start = std::chrono::steady_clock::now();
    const auto fresh = apps / ".unpack";
    run_or_die("mkdir " + quoted(fresh) + " && tar -xzf " + quoted(archive_path) + " -C " +
               quoted(fresh) + " && mv " + quoted(target) + " " + quoted(apps / ".old") +
               " && mv " + quoted(fresh / "Pelmora.app") + " " + quoted(target) + " && rm -rf " +
               quoted(apps / ".old") + " " + quoted(fresh));
    standard.push_back(seconds_since(start));
  }
  const double a = median(ours), b = median(standard);
  std::printf("bundle swap of %zu MiB (archive %.1f MiB): ours %.3f s, tar -xzf + mv %.3f s, "
              "ratio %.2fx (goal: at most 1.1x)\n",
              mib, static_cast<double>(archive.size()) / (1 << 20), a, b, a / b);
  fs::remove_all(work);
  return 0;
}

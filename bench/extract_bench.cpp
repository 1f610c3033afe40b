// Runtime extraction and tree verification against the standard tools, on a fixture of about 1 GiB
// in a few thousand files (bench/extract_fixture.py):
//   extraction          vs  tar -xzf of every part            (goal: at least 1.0x its throughput)
//   full verification   vs  find | xargs -P8 openssl dgst     (goal: at least 0.9x, 8 workers)
//   quick verification  as a fraction of the full one
// Every measurement is the median of a few runs over a warm page cache, so both sides read the
// same cached bytes.
//
// Usage: extract_bench [work folder] [runs]

#include "provision/runtime_extract.h"
#include "provision/tree_verify.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pelmora;
using namespace pelmora::runtime_extract;

namespace {

struct Fixture {
  std::vector<ArchivePin> parts;
  std::string bundle_pin;
  std::string manifest_pin;
  fs::path tree;
};

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

Fixture load_fixture(const fs::path& work) {
  run_or_die("python3 " + quoted(fs::path(PELMORA_BENCH_DIR) / "extract_fixture.py") + " " +
             quoted(work));
  Fixture f;
  f.tree = work / "tree";
  std::ifstream in(work / "pins.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "part") {
      ArchivePin pin;
      std::string path;
      words >> path >> pin.sha256 >> pin.size;
      pin.path = path;
      f.parts.push_back(pin);
    } else if (key == "bundle") {
      words >> f.bundle_pin;
    } else if (key == "manifest") {
      words >> f.manifest_pin;
    }
  }
  return f;
}

double seconds_of(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of `runs` timings, each after `prepare` (not timed).
double median_of(int runs, const std::function<void()>& prepare,
                 const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    prepare();
    times.push_back(seconds_of(body));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::uintmax_t tree_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  return total;
}

void must(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message.c_str());
    std::exit(1);
  }
}

} // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path(PELMORA_BENCH_WORK);
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(work);
  Fixture fx = load_fixture(work);
  const double mib = static_cast<double>(tree_bytes(fx.tree)) / (1 << 20);

  const fs::path tar_out = work / "tar-out";
  const fs::path data = work / "data";
  const std::string name = runtime_name(fx.manifest_pin);
  const fs::path runtime = data / name;
  const fs::path manifest = data / (name + ".manifest");

  std::string tar_command = "set -e; ";
  for (const auto& p : fx.parts)
    tar_command += "tar -xzf " + quoted(p.path) + " -C " + quoted(tar_out) + "; ";
  double tar_s = median_of(
      runs, [&] { fs::remove_all(tar_out), fs::create_directories(tar_out); },
      [&] { run_or_die(tar_command); });
  fs::remove_all(tar_out);

  double extract_s = median_of(
      runs, [&] { fs::remove_all(data), fs::create_directories(data); },
      [&] {
        auto done = extract_with_limits(data, name, fx.parts, fx.bundle_pin, fx.manifest_pin,
                                        kRuntimeByteLimit, kRuntimeMemberLimit);
        if (!done) {
          std::fprintf(stderr, "extraction failed: %s\n", done.error().message.c_str());
          std::exit(1);
        }
      });

  // The pipeline at its best: few processes (one batch per worker) or many small batches that keep
  // all eight busy, whichever is faster here.
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(runtime))
    files += e.is_regular_file() && !e.is_symlink();
  double openssl_s = 1e300;
  for (std::size_t batch : {(files + 7) / 8, std::size_t(64)}) {
    const std::string command = "cd " + quoted(runtime) +
                                " && find . -type f -print0 | xargs -0 -P8 -n " +
                                std::to_string(batch) + " openssl dgst -sha256 > /dev/null";
    openssl_s = std::min(openssl_s, median_of(
                                        runs, [] {}, [&] { run_or_die(command); }));
  }
  double full_s = median_of(
      runs, [] {},
      [&] {
        must(verify_tree(runtime, manifest, fx.manifest_pin, VerifyMode::Full, Priority::Normal),
             "full verification");
      });
  double quick_s = median_of(
      runs, [] {},
      [&] {
        must(verify_tree(runtime, manifest, fx.manifest_pin, VerifyMode::Quick, Priority::Normal),
             "quick verification");
      });
  double low_s = median_of(
      runs, [] {},
      [&] {
        must(verify_tree(runtime, manifest, fx.manifest_pin, VerifyMode::Full, Priority::Low),
             "full verification at low priority");
      });

  std::printf("fixture: %.0f MiB in the tree, %zu archive parts, median of %d runs\n", mib,
              fx.parts.size(), runs);
  std::printf("extraction:   tar -xzf %.2f s (%.0f MiB/s), ours %.2f s (%.0f MiB/s): %.2fx "
              "(goal >= 1.0x)\n",
              tar_s, mib / tar_s, extract_s, mib / extract_s, tar_s / extract_s);
  std::printf("verification: xargs -P8 openssl %.2f s (%.0f MiB/s), ours full %.2f s (%.0f "
              "MiB/s, %u workers): %.2fx (goal >= 0.9x)\n",
              openssl_s, mib / openssl_s, full_s, mib / full_s,
              worker_count(std::thread::hardware_concurrency(), Priority::Normal),
              openssl_s / full_s);
  std::printf("quick mode:   %.3f s, %.2f of full mode\n", quick_s, quick_s / full_s);
  std::printf("low priority: full %.2f s with %u workers, %.2f of normal priority time\n", low_s,
              worker_count(std::thread::hardware_concurrency(), Priority::Low), low_s / full_s);
  return 0;
}

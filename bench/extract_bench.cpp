// Runtime extraction and tree verification against the standard tools, on a fixture of about 1 GiB
// in a few thousand files (bench/extract_fixture.py), in paired rounds:
//   extraction    ours (every check, everything flushed before the rename and the parent after it)
//                 against `bsdtar -xf` of every part followed by `sync` (goal: ours / bsdtar
//                 <= 1.0) and `tar -xzf` of every part followed by `sync`;
//   verification  ours in full mode against its floor, the larger of the largest file's hash time
//                 and the whole tree's hash time spread over the workers, both measured in the same
//                 round (goal: ours / floor <= 1.3), and against `find | xargs -P8 openssl dgst`.
//                 On a loaded machine the workers do not get a processor each, so beside it the
//                 floor for the processors the run got (its CPU seconds over its wall time): the
//                 larger of the largest file's hash and the tree's one-thread CPU seconds over
//                 those processors; and how many it could have had (those it got plus the ones the
//                 machine left idle meanwhile, at most one per worker), so a run that leaves
//                 workers waiting shows as processors got below processors there.
// Each round runs every side once, back to back, in an order that turns from round to round; each
// extraction starts from a flushed page cache state (`sync`, untimed) with the archives cached. A
// ratio is formed within a round; min / median / max are over the rounds. CPU seconds are printed
// beside the wall times, as they move less with the load of other work on the machine.
//
// Usage: extract_bench [--fixture DIR] [--out DIR] [--rounds N] [--only extract|verify]
//   --fixture  where the fixture is built and kept (default: the build tree's bench-extract)
//   --out      where the extractions go, e.g. a folder on tmpfs (default: <fixture>/runs)

#include "base/digest.h"
#include "base/file_io.h"
#include "bench_rounds.h"
#include "provision/runtime_extract.h"
#include "provision/tree_verify.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pelmora;
using namespace pelmora::runtime_extract;
using bench::Clock;
using bench::quoted;
using bench::seconds_since;
using bench::show;
using bench::Spread;
using bench::spread_of;

namespace {

struct Fixture {
  std::vector<ArchivePin> parts;
  std::string bundle_pin;
  std::string manifest_pin;
};

Fixture load_fixture(const fs::path& work) {
  bench::must_run("python3 " + quoted(fs::path(PELMORA_BENCH_DIR) / "extract_fixture.py") + " " +
                  quoted(work));
  auto text = read_file(work / "pins.txt");
  if (!text) {
    std::fprintf(stderr, "no pins.txt in %s\n", work.c_str());
    std::exit(1);
  }
  Fixture f;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "part") {
      ArchivePin pin;
      std::string path;
      words >> path >> pin.sha256 >> pin.size;
      pin.path = fs::absolute(path);
      f.parts.push_back(pin);
    } else if (key == "bundle") {
      words >> f.bundle_pin;
    } else if (key == "manifest") {
      words >> f.manifest_pin;
    }
  }
  return f;
}

void must(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message.c_str());
    std::exit(1);
  }
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

struct Figure {
  std::vector<double> wall, cpu;
};

void print_figure(const char* name, const Figure& f) {
  std::printf("  %-22s %s s (CPU %s s)\n", name, show(spread_of(f.wall)).c_str(),
              show(spread_of(f.cpu), "%.2f").c_str());
}

void print_ratio(const char* name, const std::vector<double>& ratios, const char* goal) {
  std::printf("  %-22s %s%s\n", name, show(spread_of(ratios), "%.2f").c_str(), goal);
}

// Wall and CPU seconds of work done in this process (its threads included).
bench::Timed timed_here(const std::function<void()>& body) {
  const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  body();
  return {seconds_since(start), bench::cpu_seconds(RUSAGE_SELF) - cpu_before};
}

// Processor seconds the whole machine has spent idle (or waiting for the disk) since it started,
// summed over its processors (/proc/stat); below 0 when it cannot be read.
double machine_idle_seconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait) || cpu != "cpu") return -1;
  return double(idle + iowait) / double(::sysconf(_SC_CLK_TCK));
}

void extraction_rounds(const Fixture& fx, const fs::path& out, int rounds) {
  const std::string name = runtime_name(fx.manifest_pin);
  const fs::path ours = out / "ours";
  auto peer = [&](const char* tool, const char* flags) {
    const fs::path into = out / tool;
    std::string script = "set -e; ";
    for (const auto& p : fx.parts)
      script +=
          std::string(tool) + " " + flags + " " + quoted(p.path) + " -C " + quoted(into) + "; ";
    script += "sync";
    return std::make_pair(into, script);
  };
  const auto [bsdtar_out, bsdtar_script] = peer("bsdtar", "-xf");
  const auto [tar_out, tar_script] = peer("tar", "-xzf");

  // Every side starts alike: its old output gone and everything flushed, untimed.
  auto clear = [](const fs::path& folder) {
    bench::must_run("rm -rf " + quoted(folder) + " && sync && mkdir -p " + quoted(folder));
  };
  struct Side {
    const char* name;
    std::function<bench::Timed()> run;
    Figure figure;
  };
  std::vector<Side> sides = {
      {"ours",
       [&] {
         clear(ours);
         return timed_here([&] {
           auto done = extract_with_limits(ours, name, fx.parts, fx.bundle_pin, fx.manifest_pin,
                                           kRuntimeByteLimit, kRuntimeMemberLimit);
           if (!done) {
             std::fprintf(stderr, "extraction failed: %s\n", done.error().message.c_str());
             std::exit(1);
           }
         });
       },
       {}},
      {"bsdtar -xf + sync",
       [&] {
         clear(bsdtar_out);
         return bench::run_shell(bsdtar_script);
       },
       {}},
      {"tar -xzf + sync",
       [&] {
         clear(tar_out);
         return bench::run_shell(tar_script);
       },
       {}},
  };
  std::vector<double> vs_bsdtar, vs_tar;
  for (int r = 0; r < rounds; ++r) {
    double wall[3] = {};
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      bench::Timed t = side.run();
      if (t.wall < 0) {
        std::fprintf(stderr, "%s failed\n", side.name);
        std::exit(1);
      }
      side.figure.wall.push_back(t.wall);
      side.figure.cpu.push_back(t.cpu);
      wall[(k + static_cast<std::size_t>(r)) % sides.size()] = t.wall;
    }
    vs_bsdtar.push_back(wall[0] / wall[1]);
    vs_tar.push_back(wall[0] / wall[2]);
    std::printf("  round %d: ours %.3f s, bsdtar %.3f s, tar %.3f s; ours/bsdtar %.2f, ours/tar "
                "%.2f (load %s)\n",
                r + 1, wall[0], wall[1], wall[2], vs_bsdtar.back(), vs_tar.back(),
                bench::load_average().c_str());
    std::fflush(stdout);
  }
  bench::must_run("rm -rf " + quoted(bsdtar_out) + " " + quoted(tar_out));
  std::printf("extraction, min / median / max over %d rounds:\n", rounds);
  for (const Side& side : sides)
    print_figure(side.name, side.figure);
  print_ratio("ours / bsdtar", vs_bsdtar, "  (goal: median <= 1.00)");
  print_ratio("ours / tar", vs_tar, "");
}

// SHA-256 of every regular file below `root` on this thread; answers the largest file's path.
fs::path hash_all(const fs::path& root) {
  fs::path largest;
  std::uintmax_t largest_size = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    auto fd = open_fd(e.path(), O_RDONLY);
    if (!fd || !sha256_fd_hex(fd->get())) {
      std::fprintf(stderr, "cannot hash %s\n", e.path().c_str());
      std::exit(1);
    }
    if (e.file_size() > largest_size) largest_size = e.file_size(), largest = e.path();
  }
  return largest;
}

void verification_rounds(const Fixture& fx, const fs::path& out, int rounds) {
  const std::string name = runtime_name(fx.manifest_pin);
  const fs::path runtime = out / "ours" / name;
  const fs::path manifest = out / "ours" / (name + ".manifest");
  if (!fs::exists(manifest)) {
    fs::create_directories(out / "ours");
    auto done = extract_with_limits(out / "ours", name, fx.parts, fx.bundle_pin, fx.manifest_pin,
                                    kRuntimeByteLimit, kRuntimeMemberLimit);
    if (!done) must(fail(done.error()), "extraction");
  }
  const fs::path largest = hash_all(runtime); // also warms the page cache
  const unsigned workers = worker_count(available_processors(), Priority::Normal);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(runtime))
    files += e.is_regular_file() && !e.is_symlink();
  auto openssl = [&](std::size_t batch) {
    return "cd " + quoted(runtime) + " && find . -type f -print0 | xargs -0 -P8 -n " +
           std::to_string(batch) + " openssl dgst -sha256 > /dev/null";
  };
  const std::string openssl_wide = openssl((files + 7) / 8), openssl_narrow = openssl(64);

  Figure full, quick, low, big, whole, peer;
  std::vector<double> vs_floor, vs_openssl, vs_cpu, vs_got_floor, got, there;
  double idle_during_full = 0; // the machine's idle processor seconds during this round's full run
  auto verify = [&](VerifyMode mode, Priority priority) {
    return timed_here([&] {
      must(verify_tree(runtime, manifest, fx.manifest_pin, mode, priority), "verification");
    });
  };
  auto record = [](Figure& f, const bench::Timed& t) {
    f.wall.push_back(t.wall);
    f.cpu.push_back(t.cpu);
  };
  const std::vector<std::function<void()>> sides = {
      [&] {
        const double idle_before = machine_idle_seconds();
        record(full, verify(VerifyMode::Full, Priority::Normal));
        const double idle_after = machine_idle_seconds();
        idle_during_full = idle_before < 0 || idle_after < 0 ? 0 : idle_after - idle_before;
      },
      [&] {
        record(big, timed_here([&] {
                 auto fd = open_fd(largest, O_RDONLY);
                 if (!fd || !sha256_fd_hex(fd->get())) std::exit(1);
               }));
      },
      [&] { record(whole, timed_here([&] { hash_all(runtime); })); },
      [&] {
        // The pipeline at its best in this round: few large batches or many small ones.
        bench::Timed a = bench::run_shell(openssl_wide), b = bench::run_shell(openssl_narrow);
        if (a.wall < 0 || b.wall < 0) std::exit(1);
        record(peer, a.wall < b.wall ? a : b);
      },
      [&] { record(quick, verify(VerifyMode::Quick, Priority::Normal)); },
      [&] { record(low, verify(VerifyMode::Full, Priority::Low)); },
  };
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k)
      sides[(k + static_cast<std::size_t>(r)) % sides.size()]();
    const double floor = std::max(big.wall.back(), whole.wall.back() / workers);
    vs_floor.push_back(full.wall.back() / floor);
    vs_openssl.push_back(full.wall.back() / peer.wall.back());
    vs_cpu.push_back(full.cpu.back() / whole.cpu.back());
    got.push_back(full.cpu.back() / full.wall.back());
    there.push_back(std::min<double>(workers, got.back() + idle_during_full / full.wall.back()));
    const double got_floor = std::max(big.wall.back(), whole.cpu.back() / got.back());
    vs_got_floor.push_back(full.wall.back() / got_floor);
    std::printf("  round %d: full %.3f s, floor %.3f s (largest file %.3f s, tree %.3f s / %u), "
                "openssl %.3f s; full/floor %.2f; full got %.1f processors of %.1f there, floor "
                "for those %.3f s (tree CPU %.3f s / %.1f), full/that %.2f (load %s)\n",
                r + 1, full.wall.back(), floor, big.wall.back(), whole.wall.back(), workers,
                peer.wall.back(), vs_floor.back(), got.back(), there.back(), got_floor,
                whole.cpu.back(), got.back(), vs_got_floor.back(), bench::load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("verification of %zu files, %u workers, min / median / max over %d rounds:\n", files,
              workers, rounds);
  print_figure("full", full);
  print_figure("largest file alone", big);
  print_figure("tree on one thread", whole);
  print_figure("xargs -P8 openssl", peer);
  print_figure("quick", quick);
  print_figure("full, low priority", low);
  print_ratio("full / floor", vs_floor, "  (goal: median <= 1.30)");
  print_ratio("full / floor, got", vs_got_floor,
              "  (the floor for the processors the run got; goal: median <= 1.30)");
  print_ratio("processors got", got, "");
  print_ratio("processors there", there, "  (got plus those left idle, at most the workers)");
  print_ratio("full / openssl", vs_openssl, "");
  // The floor needs a free processor per worker; on a loaded machine the workers share what they
  // get, and the CPU ratio tells what the walking and checking cost over hashing alone.
  print_ratio("full / tree, CPU", vs_cpu, "  (what the walk and checks add to hashing)");
}

} // namespace

int main(int argc, char** argv) {
  fs::path fixture = PELMORA_BENCH_WORK;
  fs::path out;
  int rounds = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--fixture") == 0) fixture = argv[i + 1];
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  if (bench::run_shell("command -v bsdtar").wall < 0) {
    std::fprintf(stderr, "bsdtar is missing: apt-get install libarchive-tools\n");
    return 1;
  }
  fs::create_directories(fixture);
  fixture = fs::absolute(fixture);
  if (out.empty()) out = fixture / "runs";
  fs::create_directories(out);
  out = fs::absolute(out);
  Fixture fx = load_fixture(fixture);

  std::string fs_type;
  {
    FILE* p = ::popen(("stat -f -c %T " + quoted(out)).c_str(), "r");
    char buffer[64] = {};
    if (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) fs_type = buffer;
    if (p != nullptr) ::pclose(p);
    if (!fs_type.empty() && fs_type.back() == '\n') fs_type.pop_back();
  }
  std::printf("fixture %s (%zu archive parts); extracting into %s (%s); %d rounds; load %s\n",
              fixture.c_str(), fx.parts.size(), out.c_str(), fs_type.c_str(), rounds,
              bench::load_average().c_str());
  if (only.empty() || only == "extract") extraction_rounds(fx, out, rounds);
  if (only.empty() || only == "verify") verification_rounds(fx, out, rounds);
  std::printf("load at the end: %s\n", bench::load_average().c_str());
  return 0;
}

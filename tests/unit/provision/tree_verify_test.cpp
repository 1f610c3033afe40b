/*
 * These tests run verify_tree, check_file and worker_count on real files in temporary folders. The
 * tree tests build one template runtime with its manifest and pin and verify copies of it, so the
 * template stays as the manifest describes it. The callable that opens files can be replaced,
 * which lets a test deny an open, count the calls or see which thread made them. Ordinary failures
 * come back as a kind and a message, while a fatal error is thrown.
 */
#include "base/fatal.h"
#include "base/file_io.h"
#include "extract_fixture_support.h"
#include "provision/tree_verify.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelmora::runtime_extract {
namespace {

namespace fs = std::filesystem;
using pelmora::testing::fixtures;
using pelmora::testing::quoted;
using pelmora::testing::run_command;
using pelmora::testing::TempDir;

// Missing parent folders are created, so a case may name a file in a new folder. A failed ASSERT
// leaves only this function; the caller goes on with the failure recorded.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, text).has_value()) << path;
}

// Reading from standard input keeps the file name out of the output, so the first 64 characters
// are the hex digest whatever the path contains.
std::string sha256_of_file(const fs::path& path) {
  return run_command("sha256sum < " + quoted(path)).substr(0, 64);
}

// A small runtime: a tool and its alias, sources with a listed bytecode cache, model weights and an
// empty folder the manifest does not imply. Its manifest comes from the fixture generator.
struct Runtime {
  TempDir tmp;
  // Lies beside the template rather than in it, so copies of the tree hold no unlisted file.
  fs::path manifest = tmp / "runtime.manifest";
  std::string pin;

  Runtime() {
    fs::path t = tmp / "template";
    write(t / "bundle.json", "{\"target\":\"darwin-arm64\"}");
    write(t / "bin" / "tool", "#!/bin/sh\n");
    fs::create_symlink("tool", t / "bin" / "alias");
    write(t / "lib" / "a.py", "print(1)\n");
    write(t / "lib" / "__pycache__" / "a.cpython-311.pyc", "bytecode");
    write(t / "models" / "m.gguf", "weights");
    write(t / "models" / "w.safetensors", "tensors");
    fs::create_directories(t / "empty");
    // One run of the generator writes the manifest and prints the digest that pins it.
    pin = fixtures("manifest " + quoted(t) + " " + quoted(manifest)).substr(0, 64);
  }

  // The -a option copies bin/alias as a link; followed, it would become a regular file where the
  // manifest lists a link. Each call needs a new name, because cp puts the template inside a
  // folder that already exists.
  fs::path copy(const std::string& name) const {
    fs::path to = tmp / name;
    run_command("cp -a " + quoted(tmp / "template") + " " + quoted(to));
    return to;
  }
};

struct TreeCase {
  const char* what;
  std::function<void(const fs::path&)> change;
  VerifyMode mode;
  const char* refusal;        // nullptr: passes
  const char* gone = nullptr; // a path the check must have deleted
};

TEST(VerifyTree, FindsWhatChangedInTheTree) {
  Runtime rt;
  auto edit = [](const char* rel) { return [=](const fs::path& r) { write(r / rel, "changed"); }; };
  auto remove = [](const char* rel) { return [=](const fs::path& r) { fs::remove(r / rel); }; };
  auto nothing = [](const fs::path&) {};
  // Quick does not notice changed bytes in the two model files, but it still refuses a missing
  // model or a link in its place, and it still catches changed bytes in a.py and bundle.json.
  const auto F = VerifyMode::Full, Q = VerifyMode::Quick;
  const TreeCase cases[] = {
      {"intact", nothing, F, nullptr},
      {"intact, quick", nothing, Q, nullptr},
      {"changed byte", edit("lib/a.py"), F, "runtime file changed"},
      {"changed byte, quick", edit("lib/a.py"), Q, "runtime file changed"},
      {"changed bundle, quick", edit("bundle.json"), Q, "runtime file changed"},
      {"changed model", edit("models/m.gguf"), F, "runtime file changed"},
      {"changed model, quick", edit("models/m.gguf"), Q, nullptr},
      {"changed tensors, quick", edit("models/w.safetensors"), Q, nullptr},
      {"missing file", remove("lib/a.py"), F, "runtime file missing"},
      {"missing model, quick", remove("models/m.gguf"), Q, "runtime file missing"},
      {"file replaced by a folder",
       [](const fs::path& r) {
         // Folders as such are not refused, as the row with more empty folders shows, so all that
         // can be reported is that the listed file is gone.
         fs::remove(r / "lib/a.py"), fs::create_directories(r / "lib/a.py");
       },
       F, "runtime file missing"},
      {"model replaced by a link, quick",
       [](const fs::path& r) {
         // The target exists and is a listed file itself, so the refusal is due to the link and
         // not to a dangling target.
         fs::remove(r / "models/m.gguf"), fs::create_symlink("w.safetensors", r / "models/m.gguf");
       },
       Q, "unlisted runtime file"},
      {"extra file", edit("lib/extra.py"), F, "unlisted runtime file"},
      {"extra link", [](const fs::path& r) { fs::create_symlink("a.py", r / "lib/l"); }, F,
       "unlisted runtime file"},
      {"bytecode outside a cache folder", edit("lib/m.pyc"), F, "unlisted runtime file"},
      {"unlisted bytecode cache", edit("lib/__pycache__/new.pyc"), F, nullptr,
       "lib/__pycache__/new.pyc"},
      {"finder clutter", edit("models/.DS_Store"), Q, nullptr, "models/.DS_Store"},
      {"listed bytecode changed", edit("lib/__pycache__/a.cpython-311.pyc"), F, nullptr,
       "lib/__pycache__/a.cpython-311.pyc"},
      {"listed bytecode missing", remove("lib/__pycache__/a.cpython-311.pyc"), F, nullptr},
      {"link retargeted",
       [](const fs::path& r) {
         fs::remove(r / "bin/alias"), fs::create_symlink("other", r / "bin/alias");
       },
       F, "runtime link changed"},
      {"link replaced by a file",
       [](const fs::path& r) { fs::remove(r / "bin/alias"), write(r / "bin/alias", "x"); }, F,
       "unlisted runtime file"},
      {"file replaced by a link",
       [](const fs::path& r) {
         fs::remove(r / "lib/a.py"), fs::create_symlink("../bin/tool", r / "lib/a.py");
       },
       F, "unlisted runtime file"},
      {"file replaced by a pipe",
       [](const fs::path& r) {
         // A blocking open of a pipe waits for a writer, and none comes here, so the type has to
         // be judged before the path is opened or the test would hang.
         fs::remove(r / "lib/a.py"), ::mkfifo((r / "lib/a.py").c_str(), 0644);
       },
       F, "unexpected runtime file type"},
      {"unlisted pipe", [](const fs::path& r) { ::mkfifo((r / "lib/p").c_str(), 0644); }, F,
       "unexpected runtime file type"},
      {"name not UTF-8", edit("lib/caf\xe9"), F, "unlisted runtime file"},
      {"more empty folders", [](const fs::path& r) { fs::create_directories(r / "x/y/z"); }, F,
       nullptr},
  };
  int i = 0;
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh copy (case0, case1 and so on), since both the change and the deletions
    // made by the check would carry over to the next row.
    fs::path runtime = rt.copy("case" + std::to_string(i++));
    c.change(runtime);
    auto got = verify_tree(runtime, rt.manifest, rt.pin, c.mode, Priority::Normal);
    if (c.refusal == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(got.error().message, c.refusal);
    }
    if (c.gone != nullptr) {
      // symlink_status does not follow links, so even a dangling link left at the path would count
      // as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / c.gone)));
    }
  }
}

TEST(VerifyTree, TheManifestMustBeThePinnedOne) {
  Runtime rt;
  fs::path runtime = rt.copy("runtime");
  const std::string good = pelmora::testing::read_text(rt.manifest);
  struct Case {
    const char* what;
    std::string text;
    const char* refusal; // nullptr: passes
  };
  std::string crlf;
  // The carriage return ends up just before the newline, so a reader that kept it would look for
  // paths ending in \r and find none.
  for (char c : good)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string wrong_first =
      std::string(64, '0') + "  lib/a.py\n" + good; // a later line for the same path wins
  const Case cases[] = {
      {"carriage returns", crlf, nullptr},
      {"a later line wins", wrong_first, nullptr},
      {"line without two spaces", good + "abc lib/x\n", "invalid saved manifest"},
      {"empty line", good + "\n", "invalid saved manifest"},
      {"not UTF-8", good + "link:\xff  lib/y\n", "invalid saved manifest"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path manifest = rt.tmp / ("m" + std::to_string(i++));
    write(manifest, c.text);
    // Each altered manifest is pinned by its own digest, so the pin matches and a refusal can only
    // come from reading the text.
    auto got = verify_tree(runtime, manifest, sha256_of_file(manifest), VerifyMode::Full,
                           Priority::Normal);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.refusal);
    }
  }

  auto other_pin =
      verify_tree(runtime, rt.manifest, std::string(64, 'a'), VerifyMode::Full, Priority::Normal);
  ASSERT_FALSE(other_pin.has_value());
  EXPECT_EQ(other_pin.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(other_pin.error().message, "saved manifest differs from its pin");

  // Doubling the text keeps the lines valid and repeated paths are accepted, so only the
  // comparison with the pin can refuse this manifest.
  write(rt.tmp / "grown", good + good);
  auto grown = verify_tree(runtime, rt.tmp / "grown", rt.pin, VerifyMode::Full, Priority::Normal);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().message, "saved manifest differs from its pin");

  auto missing = verify_tree(runtime, rt.tmp / "none", rt.pin, VerifyMode::Full, Priority::Normal);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// With 4 failures the fifth open succeeds and the digest is compared; with 5 the last error is
// returned. Either way there are 5 opens and 4 waits between them, 4 x 500 ms = 2 s on the manual
// clock, and no wait after the last open.
TEST(CheckFile, OpenFailuresAreTriedFiveTimesHalfASecondApart) {
  TempDir tmp;
  write(tmp / "f", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  pelmora::testing::ScopedManualClock clock;
  for (int failures : {4, 5}) {
    SCOPED_TRACE(failures);
    int calls = 0;
    OpenForRead flaky = [&](const fs::path& p) -> Result<UniqueFd> {
      if (++calls <= failures) return fail(ErrorKind::PermissionDenied, "denied");
      return open_fd(p, O_RDONLY);
    };
    // The clock is shared by both rounds and keeps its list of sleeps, so each round counts from
    // the length it found.
    const std::size_t slept_before = clock.clock.slept().size();
    Status result;
    // The check blocks in sleeps on the manual clock, so it needs its own thread while this one
    // moves the clock forward. The join below also makes calls and result readable here without a
    // lock.
    std::thread worker([&] { result = check_file(tmp / "f", "f", abc, flaky); });
    pelmora::testing::advance_through_sleeps(clock.clock, slept_before, 4,
                                             std::chrono::milliseconds(500));
    worker.join();
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(clock.clock.slept().size() - slept_before, 4u);
    EXPECT_EQ(clock.clock.slept().back(), std::chrono::milliseconds(500));
    if (failures == 4) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied);
    }
  }
}

TEST(CheckFile, AVanishedFileIsNotTriedAgain) {
  TempDir tmp;
  pelmora::testing::ScopedManualClock clock;
  int calls = 0;
  OpenForRead gone = [&](const fs::path&) -> Result<UniqueFd> {
    ++calls;
    return fail(ErrorKind::NotFound, "gone");
  };
  auto listed = check_file(tmp / "lib/a.py", "lib/a.py", std::string(64, '0'), gone);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ErrorKind::NotFound);
  // The second argument decides, not the real path: a vanished file in a bytecode cache folder is
  // accepted, while the same error for lib/a.py is reported.
  EXPECT_TRUE(check_file(tmp / "x", "lib/__pycache__/x.pyc", std::string(64, '0'), gone));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(clock.clock.slept().empty());
}

TEST(VerifyTree, WorkersRunAtTheAskedPriorityAndFinishTheListPastAFailure) {
  Runtime rt;
  fs::path runtime = rt.copy("runtime");
  // These are bundle.json, tool, a.py, its .pyc, m.gguf and w.safetensors. The alias is a link and
  // is not opened.
  const std::size_t listed_files = 6; // every listed regular file, in full mode
  errno = 0;
  // Linux keeps a nice value for each thread, so the thread id is needed to read this thread's
  // own.
  const int caller_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  for (Priority priority : {Priority::Normal, Priority::Low}) {
    std::mutex lock;
    std::set<int> nice_values;
    std::set<pid_t> threads;
    std::atomic<int> opens{0};
    OpenForRead watching = [&](const fs::path& p) -> Result<UniqueFd> {
      {
        std::lock_guard guard(lock);
        nice_values.insert(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        threads.insert(::gettid());
      }
      ++opens;
      // Not found is not tried again, so the failing worker ends at once.
      if (p.filename() == "a.py") return fail(ErrorKind::NotFound, "vanished");
      return open_fd(p, O_RDONLY);
    };
    auto got = verify_tree(runtime, rt.manifest, rt.pin, VerifyMode::Full, priority, watching);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "vanished");
    // The workers come from the processors this process may run on, not all the machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const std::size_t workers = worker_count(static_cast<unsigned>(CPU_COUNT(&allowed)), priority);
    // Fewer threads may show up than were started, since a quick worker can empty the list before
    // another opens anything.
    EXPECT_LE(threads.size(), workers);
    // Were the caller to open files itself, it would have to take the low priority too, and
    // without privileges a thread normally cannot raise it again.
    EXPECT_FALSE(threads.contains(::gettid()));
    // The other workers finish every other file.
    if (workers > 1) {
      // The failed open counts as well. A lone worker stops at a.py, so its count would depend on
      // where that file stands in the list.
      EXPECT_EQ(static_cast<std::size_t>(opens), listed_files);
    }
    if (priority == Priority::Low) {
      // Low raises the nice value to 10 but leaves a higher one alone: a caller at 0 gives 10, a
      // caller at 15 gives 15.
      EXPECT_EQ(nice_values, std::set<int>{std::max(caller_nice, 10)});
    } else {
      EXPECT_EQ(nice_values, std::set<int>{caller_nice});
    }
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), caller_nice);
}

TEST(VerifyTree, TheLargestFilesAreHashedFirst) {
  Runtime rt;
  fs::path runtime = rt.copy("runtime");
  // With 4096 and 300 bytes these two stand well above the other four files, which hold 25 bytes
  // or fewer. The new content also calls for a new manifest and pin, made below from the changed
  // copy.
  write(runtime / "models" / "m.gguf", std::string(4096, 'w'));
  write(runtime / "lib" / "a.py", std::string(300, 'p'));
  const std::string pin =
      fixtures("manifest " + quoted(runtime) + " " + quoted(rt.tmp / "grown")).substr(0, 64);
  // On one processor there is one worker, so the files are opened in the order of the work list.
  cpu_set_t before, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // New threads inherit the affinity of the thread that starts them. With one worker, sizes needs
  // no lock and is read only after verify_tree has returned.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::vector<std::uintmax_t> sizes;
  OpenForRead watching = [&](const fs::path& p) -> Result<UniqueFd> {
    sizes.push_back(fs::file_size(p));
    return open_fd(p, O_RDONLY);
  };
  auto got =
      verify_tree(runtime, rt.tmp / "grown", pin, VerifyMode::Full, Priority::Normal, watching);
  // Restored before the result is asserted, because a failed ASSERT returns at once and would
  // leave later tests on one processor.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(sizes.size(), 6u);
  EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend())) << ::testing::PrintToString(sizes);
  EXPECT_EQ(sizes.front(), 4096u);
}

// An exception that escapes the function of a std::thread ends the process, so the worker's error
// has to be carried over and thrown again in the caller.
TEST(VerifyTree, AFatalErrorInAWorkerIsFatalInTheCaller) {
  Runtime rt;
  fs::path runtime = rt.copy("runtime");
  OpenForRead broken = [](const fs::path&) -> Result<UniqueFd> { fatal("worker broke"); };
  EXPECT_THROW(
      (void)verify_tree(runtime, rt.manifest, rt.pin, VerifyMode::Full, Priority::Normal, broken),
      FatalError);
}

// Normal takes the available processors up to 8, and Low takes half of that, rounded down but at
// least 1: 12 gives 8 and 4, 3 gives 3 and 1. A count of 0 is treated as 4, which gives 4 and 2.
TEST(WorkerCount, FollowsTheProcessorsAndThePriority) {
  struct Case {
    unsigned available;
    unsigned normal;
    unsigned low;
  };
  const Case cases[] = {{12, 8, 4}, {8, 8, 4}, {6, 6, 3}, {3, 3, 1},
                        {2, 2, 1},  {1, 1, 1}, {0, 4, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(worker_count(c.available, Priority::Normal), c.normal) << c.available;
    EXPECT_EQ(worker_count(c.available, Priority::Low), c.low) << c.available;
  }
}

} // namespace
} // namespace pelmora::runtime_extract

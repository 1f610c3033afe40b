/*
 * Checks how a text listing of processes becomes a tree and which of its members may be signalled.
 * processes parses the listing with field as its number reader, descendants collects what lies
 * below a root, and end_tree compares a remembered tree with a newer listing to keep only the same
 * processes. Most tests use made-up entries; one reads the real listing and compares it with
 * system calls and ps, and the last tries signal_group with signal 0.
 */
#include "base/file_io.h"
#include "sidecar/process_tree.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace pelmora {
namespace {

using Kind = processes::FieldKind;

TEST(ProcessTree, FieldReadsOneUnsigned32BitDecimal) {
  struct Row {
    std::string text;
    Kind kind;
    std::uint32_t value;
    std::string rest;
  };
  // Leading whitespace is skipped, Unicode spaces included, and the token runs to the next
  // whitespace, which stays at the front of the rest. A bad token is consumed whole: "12a b"
  // leaves " b", so a caller can go on to the next field. 4294967295 is the largest value that
  // fits; one more is NotNumber, not a wrapped 0.
  const Row rows[] = {
      {"  42 rest", Kind::Number, 42, " rest"},
      {"+7", Kind::Number, 7, ""},
      {"007\tx", Kind::Number, 7, "\tx"},
      {"4294967295", Kind::Number, 4294967295u, ""},
      {"\u00a0\u300012\u2028next", Kind::Number, 12, "\u2028next"},
      {"4294967296 x", Kind::NotNumber, 0, " x"},
      {"99999999999999999999", Kind::NotNumber, 0, ""},
      {"+ 1", Kind::NotNumber, 0, " 1"},
      {"-", Kind::NotNumber, 0, ""},
      {"-5", Kind::NotNumber, 0, ""},
      {"++5", Kind::NotNumber, 0, ""},
      {"12a b", Kind::NotNumber, 0, " b"},
      {"１２", Kind::NotNumber, 0, ""}, // full-width digits are not decimal digits here
      {"", Kind::End, 0, ""},
      {" \t\r\n\u3000", Kind::End, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto field = processes::field(row.text);
    EXPECT_EQ(field.kind, row.kind);
    // The 0 in the other rows is only a filler, so the value is not compared there.
    if (row.kind == Kind::Number) {
      EXPECT_EQ(field.value, row.value);
    }
    EXPECT_EQ(field.rest, row.rest);
  }
}

TEST(ProcessTree, ParsesTheFixtureListings) {
  auto text =
      read_file(std::string(PELMORA_SOURCE_DIR) + "/tests/unit/sidecar/process_tree_listings.json");
  ASSERT_TRUE(text.has_value());
  const auto cases = nlohmann::json::parse(*text);
  // An empty array would run no case and pass unnoticed.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    std::vector<ListedProcess> expected;
    // Each expected row is parent, pid, group, start time, while TreeProcess takes the start time
    // first, hence the index order 3, 1, 2.
    for (const auto& e : c.at("expect"))
      expected.push_back({e[0].get<std::uint32_t>(),
                          TreeProcess{e[3].get<std::string>(), e[1].get<std::uint32_t>(),
                                      e[2].get<std::uint32_t>()}});
    EXPECT_EQ(processes(c.at("listing").get<std::string>()), expected);
  }
}

std::string trimmed(std::string s) {
  // The cast matters: isspace is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.erase(s.begin());
  return s;
}

TEST(ProcessTree, RealListingShowsThisProcess) {
  const auto listed = processes(process_listing());
  const auto me = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(listed.begin(), listed.end(),
                         [&](const ListedProcess& e) { return e.second.pid == me; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->first, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(it->second.group, static_cast<std::uint32_t>(::getpgrp()));

  // The start time is the text ps gives for this process alone, in the C locale.
  const std::string cmd = "LC_ALL=C /bin/ps -o lstart= -p " + std::to_string(me);
  FILE* ps = ::popen(cmd.c_str(), "r");
  ASSERT_NE(ps, nullptr);
  char buf[256] = {};
  // One byte less than the buffer is read, and the length comes from got. ps ends its line with a
  // newline, which trimmed removes before the comparison.
  const std::size_t got = std::fread(buf, 1, sizeof buf - 1, ps);
  ::pclose(ps);
  EXPECT_EQ(it->second.start_time, trimmed(std::string(buf, got)));
  EXPECT_FALSE(it->second.start_time.empty());
}

// The parent comes first, as in ListedProcess; group and start time have defaults for tests that
// look only at the shape of the tree.
ListedProcess entry(std::uint32_t parent, std::uint32_t pid, std::uint32_t group = 1,
                    std::string start = "Wed Dec 16 07:20:56 2026") {
  return {parent, TreeProcess{std::move(start), pid, group}};
}

std::vector<std::uint32_t> pids(const std::vector<TreeProcess>& tree) {
  std::vector<std::uint32_t> out;
  for (const auto& p : tree)
    out.push_back(p.pid);
  return out;
}

TEST(ProcessTree, DescendantsBelowTheRootSortedByPid) {
  const std::vector<ListedProcess> list = {
      entry(1, 10),
      entry(10, 14, 14, "later"),
      entry(10, 11),
      entry(14, 12),
      entry(12, 13),
      entry(1, 20),
      entry(20, 21),
      entry(13, 10), // a bogus entry naming the root as a child of its own descendant
      entry(11, 12), // a second entry for pid 12 under another parent
      entry(0, 0),   // pid 0 as its own parent
  };
  // From 10 the walk reaches 14 and 11, then 12 through both of them, then 13, whose child is 10
  // again. Each pid is returned once and the root never, so the cycle ends and the result is 11,
  // 12, 13, 14.
  const auto below = descendants(list, 10);
  EXPECT_EQ(pids(below), (std::vector<std::uint32_t>{11, 12, 13, 14}));
  // Copies of the listed processes, group and start time included.
  EXPECT_EQ(below.back(), (TreeProcess{"later", 14, 14}));

  EXPECT_EQ(pids(descendants(list, 20)), (std::vector<std::uint32_t>{21}));
  EXPECT_TRUE(descendants(list, 21).empty());
  EXPECT_TRUE(descendants(list, 99).empty());
  EXPECT_TRUE(descendants({}, 10).empty());
  // A root of 0 does not find itself although the listing names 0 as its own parent.
  EXPECT_EQ(pids(descendants(list, 0)), std::vector<std::uint32_t>{});
}

TEST(ProcessTree, EndTreeMatchesPidGroupAndStartTimeTogether) {
  const std::vector<TreeProcess> remembered = {
      {"t1", 30, 30}, {"t1", 31, 30}, {"t1", 32, 30}, {"t1", 33, 30},
      {"t1", 34, 30}, {"t1", 77, 77}, {"t1", 35, 30},
  };
  const std::vector<ListedProcess> fresh = {
      entry(1, 35, 30, "t1"),                            // still there, now under another parent
      entry(30, 31, 30, "t2"),                           // pid reused: another start time
      entry(30, 32, 99, "t1"),                           // another group
      entry(30, 30, 30, "t1"),  entry(30, 77, 77, "t1"), // the shell itself
      entry(30, 34, 30, "t1 "),                          // start texts are compared exactly
  };
  // Of the seven remembered, 31 has another start time, 32 another group, 33 is no longer listed,
  // 34 differs by a trailing space, and 77 is excluded by the last argument. 35 stays although its
  // parent changed, because the parent is not part of the match.
  EXPECT_EQ(pids(end_tree(remembered, fresh, 77)), (std::vector<std::uint32_t>{30, 35}));
  EXPECT_TRUE(end_tree(remembered, {}, 77).empty());
  EXPECT_TRUE(end_tree({}, fresh, 77).empty());
}

// For kill, a negative target means a group, but -1 means every process that may be signalled and
// 0 the caller's own group. Such values must therefore be refused before the call. Signal 0
// delivers nothing, so even a missing refusal would do no harm here.
TEST(ProcessTree, SignalGroupRefusesGroupsOfOneOrLess) {
  for (pid_t group : {1, 0, -1, -42}) {
    auto sent = signal_group(group, 0);
    ASSERT_FALSE(sent.has_value()) << group;
    EXPECT_EQ(sent.error().kind, ErrorKind::InvalidInput) << group;
  }
  // In a container the group of the test itself can be 1 or less, which the function rejects.
  if (::getpgrp() > 1) {
    EXPECT_TRUE(signal_group(::getpgrp(), 0).has_value());
  }
}

} // namespace
} // namespace pelmora

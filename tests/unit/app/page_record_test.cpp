#include "app/page_record.h"

#include <gtest/gtest.h>

namespace pelmora::recovery {
namespace {

TEST(PageRecord, ReadersNeverCreateARecordAndWritersDo) {
  (void)PAGES.set({});
  EXPECT_FALSE(page_url("main"));
  EXPECT_FALSE(finished_url("main"));
  EXPECT_FALSE(title("main"));
  EXPECT_EQ(PAGES.read([](const PageMap& pages) { return pages.size(); }), 0u);

  EXPECT_FALSE(take_reveal("main")); // a writer, even when nothing was pending
  EXPECT_EQ(PAGES.read([](const PageMap& pages) { return pages.count("main"); }), 1u);

  const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  expect_reveal("wizard", start);
  EXPECT_EQ(take_reveal("wizard"), start);
  EXPECT_FALSE(take_reveal("wizard"));
  EXPECT_EQ(with_page("Wizard", [](Page& p) { return p.reveal_at.has_value(); }), false);
}

TEST(PageRecord, ABrokenLockMakesWritersSkipAndReadersAnswerNone) {
  (void)PAGES.set({});
  expect_reveal("main", std::chrono::steady_clock::time_point{});
  EXPECT_THROW((void)PAGES.write([](PageMap&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_FALSE(take_reveal("main"));
  EXPECT_FALSE(with_page("main", [](Page&) { return 1; }));
  EXPECT_FALSE(with_page("main", [](Page&) {}));
  EXPECT_FALSE(page_url("main"));
}

} // namespace
} // namespace pelmora::recovery

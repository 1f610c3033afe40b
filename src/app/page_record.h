#pragma once
// Page records: for every window label, what its web view is doing (the page it is loading, the
// last page that finished, the document title, the first address it was asked to open) and the
// bookkeeping of the window's reveal and of reloads after its web content ended.
//
// All records live in one map behind one lock. Writers create a label's record when it is missing;
// the readers page_url, finished_url and title only look up. Records are never removed: a window
// built again under a label carries on with that label's record. When the lock is broken (a holder
// met a fatal error) every writer skips its change and every reader answers none.

#include "base/guarded.h"
#include "base/url.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelmora::recovery {

// A reading of the monotonic clock (clock().steady_now()).
using Instant = std::chrono::steady_clock::time_point;

struct Page {
  // The latest page-load event of the web view, started or finished. An address the URL parser
  // refuses is recorded as none: nothing is known about such a page.
  std::optional<Url> page;
  // The latest load that finished; a load that starts leaves it.
  std::optional<Url> finished;
  // The latest document title since the current page started loading; an empty title stays an
  // empty text. Cleared when a load starts and when the web content ends.
  std::optional<std::string> title;
  // The first navigation request that reached the page-record plugin; written once.
  std::optional<Url> asked;
  // The start of the window's build while a reveal is pending.
  std::optional<Instant> reveal_at;
  // The pending reveal shows the window without the focus and without bringing the application
  // forward (the microphone indicator).
  bool reveal_quietly = false;
  // The start of the window's build, from then until its first page has finished loading or the
  // reveal time has run out: the window is held off the screen, and a request to show it meanwhile
  // becomes its reveal.
  std::optional<Instant> held_since;
  // When the current hold's time runs out: REVEAL_AFTER after the end of the build (a slow build
  // does not eat into it).
  std::optional<Instant> hold_ends;
  // A reveal timer runs for the current hold.
  bool hold_timed = false;
  // When the first page of the current hold started loading.
  std::optional<Instant> requested_at;
  // When the web content last ended.
  std::optional<Instant> last_crash;
  // Ends of the web content in the current run of crashes.
  std::uint32_t crashes = 0;
  // A delayed reload is scheduled and has not fired yet.
  bool reloading = false;
  // Reloading stopped after more than 5 crashes in a row.
  bool gave_up = false;

  // Where a reload returns to: the page when known, else the first address asked for, else none
  // (the web view is then reloaded in place).
  [[nodiscard]] std::optional<Url> target() const;
};

using PageMap = std::map<std::string, Page, std::less<>>;

// Window label (exact match) → its record.
extern Guarded<PageMap> PAGES;

// The label's record in `pages`, created when missing. Call it only inside PAGES' lock.
Page& record_in(PageMap& pages, std::string_view label);

// Copies of the record's fields; none when the label has no record, the field is absent or the
// lock is broken. They never create a record.
std::optional<Url> page_url(std::string_view label);
std::optional<Url> finished_url(std::string_view label);
std::optional<std::string> title(std::string_view label);

// Marks a reveal pending since `build_start`.
void expect_reveal(std::string_view label, Instant build_start);
// Takes the pending reveal's build start and clears it; none when none was pending or the lock is
// broken.
std::optional<Instant> take_reveal(std::string_view label);

// Applies `change` to the label's record under the lock. Gives the change's result, or none when
// the lock is broken; a change without a result gives whether it was applied.
template <class F> auto with_page(std::string_view label, F&& change) {
  using R = std::invoke_result_t<F&, Page&>;
  if constexpr (std::is_void_v<R>) {
    return PAGES.write([&](PageMap& pages) { change(record_in(pages, label)); });
  } else {
    std::optional<R> out;
    (void)PAGES.write([&](PageMap& pages) { out.emplace(change(record_in(pages, label))); });
    return out;
  }
}

} // namespace pelmora::recovery

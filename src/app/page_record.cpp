/*
 * Keeps one record per window label in a shared map and gives out copies of its fields, so no
 * caller holds a reference once the lock is released. Readers go through read_field, which leaves
 * the map as it is; the reveal functions go through with_page, which creates a missing record.
 */
#include "app/page_record.h"

namespace pelmora::recovery {

Guarded<PageMap> PAGES;

namespace {

// A field of the label's record, looked up without creating one.
template <class Field>
auto read_field(std::string_view label, Field field) -> std::invoke_result_t<Field, const Page&> {
  // Two layers of optional: the outer is empty when the lock is broken, the inner when the record
  // or field is absent. Callers see both as none.
  auto found = PAGES.read([&](const PageMap& pages) -> std::invoke_result_t<Field, const Page&> {
    auto it = pages.find(label);
    if (it == pages.end()) return std::nullopt;
    return field(it->second);
  });
  return found ? *found : std::nullopt;
}

} // namespace

std::optional<Url> Page::target() const {
  if (page) return page;
  return asked;
}

Page& record_in(PageMap& pages, std::string_view label) {
  auto it = pages.find(label);
  if (it == pages.end()) it = pages.emplace(std::string(label), Page{}).first;
  return it->second;
}

std::optional<Url> page_url(std::string_view label) {
  return read_field(label, [](const Page& p) { return p.page; });
}

std::optional<Url> finished_url(std::string_view label) {
  return read_field(label, [](const Page& p) { return p.finished; });
}

std::optional<std::string> title(std::string_view label) {
  return read_field(label, [](const Page& p) { return p.title; });
}

void expect_reveal(std::string_view label, Instant build_start) {
  (void)with_page(label, [&](Page& p) { p.reveal_at = build_start; });
}

std::optional<Instant> take_reveal(std::string_view label) {
  // Reading and clearing happen under one lock, so two callers cannot take the same reveal.
  auto taken = with_page(label, [](Page& p) { return std::exchange(p.reveal_at, std::nullopt); });
  return taken ? *taken : std::nullopt;
}

} // namespace pelmora::recovery

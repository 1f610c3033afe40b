/*
 * Keeps type-tagged shared pointers under random 32-bit ids; the class templates pass the type
 * index in, and the lookup checks it before they cast a pointer back.
 */
#include "platform/resource_table.h"

#include <string>

namespace pelmora::platform {

ResourceTable::ResourceTable() : random_(std::random_device{}()) {}

Error invalid_resource(ResourceTable::Rid rid) {
  return Error(ErrorKind::InvalidInput,
               "resource id " + std::to_string(rid) + " is not valid here");
}

ResourceTable::Rid ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  Rid rid = 0;
  // Draws again while the id is taken, under the same lock as the insertion, so two adds cannot
  // settle on one id. 0 can come up like any other number.
  do {
    rid = static_cast<Rid>(random_());
  } while (entries_.contains(rid));
  entries_.emplace(rid, Entry{type, std::move(value)});
  return rid;
}

Result<std::shared_ptr<void>> ResourceTable::get_erased(std::type_index type, Rid rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.type != type)
    return std::unexpected(invalid_resource(rid));
  // Hands out a second reference, so the object survives a later close() while the caller holds
  // it.
  return it->second.value;
}

Status ResourceTable::close(Rid rid) {
  std::shared_ptr<void> dropped; // released after the lock, so a destructor never runs under it
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return std::unexpected(invalid_resource(rid));
    dropped = std::move(it->second.value);
    entries_.erase(it);
  }
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace pelmora::platform

#pragma once
// A web view's table of shared objects for page commands, addressed by unsigned 32-bit ids that the
// page holds between calls. Ids are drawn at random and never one the table holds; a lookup finds
// only an object of the asked type. One lock guards the table, held only for a single lookup,
// insertion or close. The table goes with its web view.

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <typeindex>
#include <unordered_map>

namespace pelmora::platform {

class ResourceTable {
public:
  using Rid = std::uint32_t;

  ResourceTable();

  template <class T> Rid add(std::shared_ptr<T> value) {
    return add_erased(std::type_index(typeid(T)), std::move(value));
  }
  // A new reference to the object; fails "invalid input" when `rid` names nothing here or an object
  // of another type.
  template <class T> Result<std::shared_ptr<T>> get(Rid rid) const {
    auto found = get_erased(std::type_index(typeid(T)), rid);
    if (!found) return std::unexpected(found.error());
    return std::static_pointer_cast<T>(*found);
  }
  // Drops the table's reference; the object goes when its last reference does.
  Status close(Rid rid);
  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  Rid add_erased(std::type_index type, std::shared_ptr<void> value);
  Result<std::shared_ptr<void>> get_erased(std::type_index type, Rid rid) const;

  mutable std::mutex mutex_;
  std::mt19937 random_;
  std::unordered_map<Rid, Entry> entries_;
};

// The error for an id that names nothing usable: "resource id <rid> is not valid here".
Error invalid_resource(ResourceTable::Rid rid);

} // namespace pelmora::platform

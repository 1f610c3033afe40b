/*
 * Maps each availability value to the fixed text reported for it; a value outside the enum also
 * reads as "unsupported".
 */
#include "platform/owner_auth.h"

namespace pelmora::platform {

std::string_view availability_text(OwnerAuthAvailability availability) {
  switch (availability) {
  case OwnerAuthAvailability::Available:
    return "available";
  case OwnerAuthAvailability::NotSetUp:
    return "not_set_up";
  case OwnerAuthAvailability::Unsupported:
    return "unsupported";
  }
  return "unsupported";
}

} // namespace pelmora::platform

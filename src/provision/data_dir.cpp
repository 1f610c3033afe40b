/*
 * Works the folder out afresh on each call and answers nothing when the user has no data root.
 */
#include "provision/data_dir.h"

#include "base/platform_words.h"
#include "platform/user_folders.h"

namespace pelmora::bootstrap {

std::optional<std::filesystem::path> data_dir() {
  auto root = platform::user_data_root();
  if (!root) return std::nullopt;
  return platform::settled_data_folder(*root / platform_words::BUNDLE_ID);
}

} // namespace pelmora::bootstrap

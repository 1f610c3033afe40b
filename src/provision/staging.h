#pragma once
// Verification and repair of the staging folder's verified files "<sha256>". Both read the folder
// without taking the artifacts' locks and never touch part files, lock files or any other name. A
// file's identity (type, size, device, inode, link count) is read twice, by path without following
// a link and again from the open file, or before and after the first pass of a repair, so a file
// swapped, replaced or linked elsewhere meanwhile is an error, never a wrong verdict or removal.

#include "base/error.h"
#include "provision/catalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace pelmora::prerequisites {

enum class StagedVerification {
  Missing,  // no verified file
  Verified, // the pinned size and digest, and it passed the identity checks
};

struct StagedArtifact {
  Artifact artifact;
  StagedVerification state = StagedVerification::Missing;
};

// The state of each of the target's artifacts, in catalog order. A staged file that fails its pins
// or identity checks is an invalid-input error for the whole call. Changes nothing on disk.
Result<std::vector<StagedArtifact>> verified_catalog_staging(const Catalog& catalog,
                                                             std::string_view target,
                                                             const std::filesystem::path& staging);

// Removes exactly the target's staged files that fail their pins and answers how many it removed.
Result<std::uint64_t> repair_staged_catalog(const Catalog& catalog, std::string_view target,
                                            const std::filesystem::path& staging);

#ifdef PELMORA_TEST_BUILD
// Test builds only: called with a staged file's path where its identity is read a second time
// (before it is opened for verification; before a repair candidate's second reading), so a test can
// swap the file there. nullptr removes the hook.
namespace test_seam {
void set_staging_pause_hook(std::function<void(const std::filesystem::path&)> hook);
} // namespace test_seam
#endif

} // namespace pelmora::prerequisites

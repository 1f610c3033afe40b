#include "recovery/legacy_stores.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(LegacyStores, ListInOrder) {
  EXPECT_EQ(window_storage::legacy_stores("/d", std::nullopt), Paths{"/d/EBWebView"});
  EXPECT_EQ(window_storage::legacy_stores("/d", fs::path("/home/u")),
            (Paths{"/d/EBWebView", "/home/u/Library/WebKit/com.talvero.shell",
                   "/home/u/Library/Caches/com.talvero.shell",
                   "/home/u/Library/HTTPStorages/com.talvero.shell"}));
}

TEST(LegacyStores, RemovesFoldersFilesAndLinksNeverTheirTargets) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path home = dir / "home";
  fs::create_directories(data / "EBWebView" / "Default" / "Cache");
  std::ofstream(data / "EBWebView" / "Default" / "Cache" / "blob") << "cached";
  fs::create_directories(home / "Library" / "Caches");
  std::ofstream(home / "Library" / "Caches" / "com.talvero.shell") << "a file, not a folder";
  // WebKit store: a link to a folder that must survive with its content.
  const fs::path precious = dir / "precious";
  fs::create_directories(precious);
  std::ofstream(precious / "keep") << "keep";
  fs::create_directories(home / "Library" / "WebKit");
  fs::create_directory_symlink(precious, home / "Library" / "WebKit" / "com.talvero.shell");
  // HTTPStorages store: a dangling link.
  fs::create_directories(home / "Library" / "HTTPStorages");
  fs::create_symlink(dir / "nowhere", home / "Library" / "HTTPStorages" / "com.talvero.shell");

  EXPECT_EQ(window_storage::delete_legacy_stores(data, home), Paths{});
  for (const auto& store : window_storage::legacy_stores(data, home))
    EXPECT_FALSE(fs::exists(fs::symlink_status(store))) << store;
  EXPECT_TRUE(fs::exists(precious / "keep"));
  EXPECT_TRUE(fs::exists(data)) << "only the store goes, not the data folder";

  // Nothing left to remove: all count as removed.
  EXPECT_EQ(window_storage::delete_legacy_stores(data, home), Paths{});
  EXPECT_EQ(window_storage::delete_legacy_stores(dir / "absent", std::nullopt), Paths{});
}

TEST(LegacyStores, StoresThatCannotBeRemovedAreLeft) {
  testing::TempDir dir;
  // A "data folder" that is a regular file: the store's metadata cannot be read for a reason other
  // than its absence (not a directory), so it is reported as left.
  std::ofstream(dir / "data") << "x";
  EXPECT_EQ(window_storage::delete_legacy_stores(dir / "data", std::nullopt),
            Paths{dir / "data" / "EBWebView"});
}

} // namespace
} // namespace pelmora

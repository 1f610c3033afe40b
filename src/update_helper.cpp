// The update helper: the one program of the shell that runs as root, started by pkexec when an
// update is to replace a bundle root owns. It trusts nothing of the person's process that started
// it but the bytes it is handed: the release archive is checked against the signing key compiled
// into this program, those same bytes are unpacked by it into a folder of its own beside the
// bundle, given the old bundle's owner and swapped in with one exchange, and only where root alone
// may change the bundle's folder. No shell runs; nothing is read from the environment.
//
//     pelmora-update-helper install-update <bundle>
//
// Standard input: the Base64 text of the release's minisign signature file on one line, then the
// archive's bytes. Exit status 0 when the new bundle is in place; otherwise 1 (the bundle as it
// was) or 2 (misused), with one line on standard error saying why.

#include "base/file_io.h"
#include "config/configuration.h"
#include "config/page_table.h"
#include "platform/privileged_install.h"
#include "update/bundle_swap.h"
#include "update/engine_client.h"
#include "update/signature.h"
#include "update/updater_acceptance.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int say(int code, const std::string& text) {
  std::fprintf(stderr, "pelmora-update-helper: %s\n", text.c_str());
  return code;
}

} // namespace

int main(int argc, char** argv) {
  using namespace pelmora;
  if (argc != 3 || argv[1] != platform::UPDATE_HELPER_VERB)
    return say(2, "usage: pelmora-update-helper install-update <bundle>");
  if (::geteuid() != 0) return say(2, "this program installs updates as root only");
  ::umask(022);
  const std::filesystem::path bundle = argv[2];

  // The signature line is short; the archive is bounded as every download of one is.
  auto input = read_all(STDIN_FILENO, updater::MAX_ARCHIVE_BYTES + 4096);
  if (!input) return say(1, "cannot read the release: " + input.error().message);
  const auto line_end = input->find('\n');
  if (line_end == std::string::npos || line_end > 4096)
    return say(1, "the release's signature line is missing");
  const std::string_view signature = std::string_view(*input).substr(0, line_end);
  const std::string_view archive = std::string_view(*input).substr(line_end + 1);

  static const config::PageTableData no_pages{};
  const auto key = updater_pubkey(config::build_context(config::PageTable(no_pages)).config);
  if (!key) return say(1, "this program has no accepted update key");
  if (auto verified = updater::verify_signature(archive, signature, *key); !verified)
    return say(1, "the release's signature does not verify: " + verified.error().text());

  if (auto replaced = updater::replace_bundle(bundle, archive, updater::Trust::RootOnly); !replaced)
    return say(1, "cannot install the update over " + bundle.string() + ": " +
                      replaced.error().message);
  return 0;
}

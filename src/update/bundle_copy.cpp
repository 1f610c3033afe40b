#include "update/bundle_copy.h"

namespace pelmora {

Status copy_bundle(const std::filesystem::path& from, const std::filesystem::path& to,
                   Stdio streams) {
  Command copy("/bin/cp");
  copy.args({"-a", "--", from.string(), to.string()})
      .stdin_to(Stdio::Null)
      .stdout_to(streams)
      .stderr_to(streams);
  auto child = copy.spawn();
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return fail(ErrorKind::Other, "copying " + from.string() + " failed");
  return {};
}

} // namespace pelmora

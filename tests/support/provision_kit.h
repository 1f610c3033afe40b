#pragma once
// The provisioning fixture kit for test builds: fixture runtimes made by
// tests/fakes/make_runtime_fixture.py and the HTTPS download host double
// tests/fakes/download_host.py, whose certificate comes from the test CA the test build trusts.
// Failures throw std::runtime_error.

#ifdef PELMORA_TEST_BUILD

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pelmora::testing {

// A small runtime split into gzip-compressed tar parts, with the catalog that pins them.
struct RuntimeFixture {
  struct Part {
    std::string id;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::filesystem::path path; // the part's file, under root as the host serves it
  };
  std::filesystem::path root;         // serve this folder with DownloadHost
  std::filesystem::path catalog_file; // catalog.json
  std::string catalog_text;
  std::string target;
  std::string runtime_name; // "runtime-" and the first 32 characters of the manifest pin
  std::string bundle_sha256;
  std::string source_manifest_sha256;
  std::string manifest; // the runtime manifest text
  std::vector<Part> parts;

  // Runs the generator into `out` with further options ("--parts", "3", "--text", "a=b", …).
  static RuntimeFixture make(const std::filesystem::path& out,
                             const std::vector<std::string>& options = {});
  // The fixture runtime the test build made (in "<build>/fixture-runtime") when its catalog is the
  // one compiled into the program; none when the build was given another catalog.
  static std::optional<RuntimeFixture> compiled_in();
  // Reads a fixture.json.
  static RuntimeFixture load(const std::filesystem::path& fixture_json);
};

struct HostRequest {
  std::string path;
  std::optional<std::string> range;           // the Range header as sent
  std::optional<std::string> accept_encoding; // the Accept-Encoding header as sent
};

// The download host double on an ephemeral loopback port. While it lives, the HTTPS client carries
// the test hosts' port 443 to it.
class DownloadHost {
public:
  // Serves `root`; its certificate comes from the CA in `ca` (the trusted test CA by default).
  explicit DownloadHost(const std::filesystem::path& root,
                        const std::filesystem::path& ca = ca_dir());
  ~DownloadHost();
  DownloadHost(const DownloadHost&) = delete;
  DownloadHost& operator=(const DownloadHost&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Queues a fault for the next request: "cut 1000", "status 503", "ignore-range", …
  void fault(const std::string& spec);
  std::vector<HostRequest> requests();
  void clear();

  // The first host name that test builds map to loopback, and the folder of the trusted test CA.
  static std::string host_name();
  static std::filesystem::path ca_dir();
  // "https://<host name><path>"
  static std::string url(std::string_view path);

private:
  std::string command(const std::string& line);

  pid_t pid_ = -1;
  std::FILE* to_host_ = nullptr;
  std::FILE* from_host_ = nullptr;
  std::uint16_t port_ = 0;
};

} // namespace pelmora::testing

#endif

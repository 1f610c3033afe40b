#pragma once
// The self-update fixture kit for test builds: a throwaway minisign key pair made with the
// minisign command (nothing secret is committed), and the HTTPS update host double
// tests/fakes/update_host.py under the test update host name, whose certificate comes from the
// test CA the test build trusts. Failures throw std::runtime_error.

#ifdef PELMORA_TEST_BUILD

#include "base/child_process.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::testing {

// A key pair made by `minisign -G -W` in a folder of the test's own.
class SigningKey {
public:
  explicit SigningKey(const std::filesystem::path& dir);
  // The throwaway key pair the test build trusts in place of the release key, made when the build
  // was configured: what the program (and its update helper) verify releases with.
  static SigningKey of_the_build();

  // Base64 of the public-key file, as the updater configuration holds it.
  [[nodiscard]] std::string public_key() const { return public_key_; }
  // The public-key file's text.
  [[nodiscard]] std::string public_key_file() const { return public_key_file_; }

  enum class Form { Prehashed, Legacy };
  // Signs `file` with `minisign -S` (`-l` for the legacy form) and gives Base64 of the signature
  // file, as a manifest carries it.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, Form form = Form::Prehashed,
                                 std::string_view trusted_comment = "fixture") const;

private:
  SigningKey(std::filesystem::path secret, const std::filesystem::path& pub);

  std::filesystem::path secret_;
  std::string public_key_;
  std::string public_key_file_;
};

// Standard Base64 of a file's bytes on one line, made by the openssl command.
std::string openssl_base64(const std::filesystem::path& file);

struct UpdateRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers; // lower-case names, as sent
  std::optional<std::uint64_t> sent; // body bytes written, once the answer has ended

  // Every value sent under that (lower-case) name.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
};

// The update host double on an ephemeral loopback port, serving the files under `root` by request
// path. While it lives, the HTTPS client carries the test hosts' port 443 to it.
class UpdateHost {
public:
  explicit UpdateHost(std::filesystem::path root);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<n>/": an HTTP proxy that tunnels every CONNECT to this host; each tunnel
  // is logged among the requests with the CONNECT's "host:port" as its path.
  [[nodiscard]] std::string proxy_url() const;
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // Writes a file to serve at `path` ("/updates/darwin/aarch64/0.1.0").
  void put(std::string_view path, std::string_view bytes) const;
  // Queues a fault for the next request: "status 503", "redirect", "endless", "length 10",
  // "pause" (until release()), …; a name that is no fault ("none") answers as usual.
  void fault(const std::string& what);
  // Lets a paused answer go on.
  void release();
  std::vector<UpdateRequest> requests();
  void clear();

  // The test update host name (the second host that test builds map to loopback).
  static std::string host_name();
  // "https://<host name><path>"
  static std::string url(std::string_view path);

private:
  std::string command(const std::string& line);

  std::filesystem::path root_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
  std::uint16_t proxy_port_ = 0;
};

} // namespace pelmora::testing

#endif

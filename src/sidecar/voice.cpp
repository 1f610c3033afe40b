#include "sidecar/voice.h"

#include "base/file_io.h"

#include <nlohmann/json.hpp>
#include <system_error>

namespace pelmora {

bool voice_enabled(const std::filesystem::path& path) {
  const auto text = read_file(path);
  return text && (*text == "1" || *text == "1\n");
}

bool set_voice_enabled(const std::filesystem::path& path, bool enabled) {
  if (const auto folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
  }
  return write_file(path, enabled ? "1\n" : "0\n").has_value();
}

std::string wake_label(bool enabled, std::string_view status_json, bool voice_failed) {
  if (!enabled) return "Wake word: Off";
  if (!voice_failed) {
    const auto status = nlohmann::json::parse(status_json, nullptr, false);
    if (status.is_object()) {
      const auto services = status.find("services");
      if (services != status.end() && services->is_object()) {
        const auto wake = services->find("voice-wake");
        if (wake != services->end() && wake->is_object()) {
          const auto healthy = wake->find("healthy");
          if (healthy != wake->end() && healthy->is_boolean() && healthy->get<bool>())
            return "Wake word: On";
        }
      }
    }
  }
  return "Wake word: On, not listening";
}

} // namespace pelmora

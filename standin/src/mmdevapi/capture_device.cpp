#include "mmdevapi/capture_device.h"

#include <sstream>
#include <string>

#include "core/machine/machine.h"

namespace winstandin::audio {

namespace {

// One line: "present <generation> muted|unmuted" or "none <generation>".
constexpr const char* kStateFile = "audio/capture";

std::optional<CaptureDevice> Parse(const std::string& content) {
  std::istringstream in(content);
  std::string presence;
  CaptureDevice device;
  if (!(in >> presence >> device.generation) || device.generation == 0) return std::nullopt;
  if (presence == "none") {
    device.present = false;
    return device;
  }
  std::string mute;
  if (presence != "present" || !(in >> mute)) return std::nullopt;
  if (mute != "muted" && mute != "unmuted") return std::nullopt;
  device.muted = mute == "muted";
  return device;
}

std::string Format(const CaptureDevice& device) {
  std::string line = device.present ? "present " : "none ";
  line += std::to_string(device.generation);
  if (device.present) line += device.muted ? " muted" : " unmuted";
  return line + "\n";
}

std::optional<CaptureDevice> Read() {
  auto content = machine::ReadFile(machine::Path(kStateFile));
  if (!content) return CaptureDevice{};
  return Parse(*content);
}

}  // namespace

// Writers replace the file atomically, so a reader needs no lock.
std::optional<CaptureDevice> LoadCaptureDevice() { return Read(); }

bool UpdateCaptureDevice(const std::function<bool(CaptureDevice* device)>& change) {
  machine::Lock lock("audio");
  auto device = Read();
  if (!device) return false;
  if (!change(&*device)) return true;
  return machine::WriteFileAtomic(machine::Path(kStateFile), Format(*device));
}

}  // namespace winstandin::audio

// The service's messages to the agents: each firmware event becomes one broadcast, posted to the server
// loop from the COM thread that delivers the event, or dropped when no loop runs.
#include <boost/asio/post.hpp>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "PivaloService/Source/microphone_util.h"
#include "PivaloService/Source/PivaloService.h"

namespace qmz {

namespace {

const char* Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

bool PivaloService::PostBroadcast(ChannelCommand command, const juce::String& data) {
  std::lock_guard<std::mutex> lock(m_loopMutex);
  if (m_loop == nullptr) return false;
  boost::asio::post(*m_loop, [this, command, data] { BroadcastMessage(command, data); });
  return true;
}

void PivaloService::OnFanStatusChanged(bool fanMax) {
  VLOG(5) << "qmz::PivaloService::OnFanStatusChanged() Fan max: " << (fanMax ? "Yes" : "No");
  PostBroadcast(ChannelCommand::FanChanged, Flag(fanMax));
}

void PivaloService::OnTouchpadLocked(bool locked) { PostBroadcast(ChannelCommand::TouchpadChanged, Flag(locked)); }

void PivaloService::OnFnLockChanged(bool on) { PostBroadcast(ChannelCommand::FnLockChanged, Flag(on)); }

void PivaloService::OnMicrophoneKeyPressed() {
  const auto [set, muted] = ToggleMicrophoneMute();
  if (!set) return;
  PostBroadcast(ChannelCommand::MicrophoneChanged, Flag(muted));
}

void PivaloService::OnUsageModeChanged(UsageMode mode) {
  VLOG(5) << "qmz::PivaloService::OnUsageModeChanged() mode: " << static_cast<int>(mode);
  PostBroadcast(ChannelCommand::UsageModeChanged, UsageModeData(mode));
}

void PivaloService::OnCameraStatusChanged(bool on) { PostBroadcast(ChannelCommand::CameraChanged, Flag(on)); }

}  // namespace qmz

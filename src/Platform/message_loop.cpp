// The JUCE message loop as the message loop that the Windows stand-in calls hook procedures through.
#include "Platform/user_api.h"

#if !defined(_WIN32)
#include <juce_events/juce_events.h>

#include "winstandin/message_loop.h"

namespace qmz::platform {
namespace {

BOOL IsMessageThread() { return juce::MessageManager::existsAndIsCurrentThread() ? TRUE : FALSE; }

BOOL PostToMessageThread(void (*call)(void* context), void* context) {
  return juce::MessageManager::callAsync([call, context] { call(context); }) ? TRUE : FALSE;
}

}  // namespace

bool ConnectMessageLoop() {
  const WINSTANDIN_MESSAGE_LOOP loop{&IsMessageThread, &PostToMessageThread};
  winstandin_SetMessageLoop(&loop);
  return true;
}

}  // namespace qmz::platform
#endif

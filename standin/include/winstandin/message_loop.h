// The stand-in's way to a thread's message loop. Windows calls a low-level hook procedure through the
// message loop of the thread that installed the hook; a program whose loop is not a Windows one (JUCE's on
// Linux) connects it here, once, before it installs a hook.
#pragma once

#include "windef.h"

typedef struct WINSTANDIN_MESSAGE_LOOP {
  // TRUE on the thread that runs the loop.
  BOOL (*IsLoopThread)(void);
  // Queues call(context) to run on the loop thread; FALSE when the loop takes no more calls. A queued call
  // may be dropped when the loop ends, so the context is never owned by the call.
  BOOL (*Post)(void (*call)(void* context), void* context);
} WINSTANDIN_MESSAGE_LOOP;

// Copies *loop; null disconnects. Hooks already installed keep posting to the loop they were installed with.
WINSTANDIN_API void winstandin_SetMessageLoop(const WINSTANDIN_MESSAGE_LOOP* loop);

// A thread body that a kill ends as TerminateThread does: at once, with nothing of it run afterwards. On
// Windows JUCE's kill is TerminateThread. Elsewhere it is a cancellation, which unwinds the thread's stack
// and which JUCE's thread entry would swallow (ending the process): here the unwinding stops at this body
// and the thread ends without returning into JUCE.
#pragma once

#include <functional>

namespace qmz {

void RunKillableThreadBody(const std::function<void()>& body);

// For a catch-all inside such a body: a kill in progress goes on unwinding (it is never swallowed);
// any other exception returns to the handler.
void RethrowIfThreadKill();

}  // namespace qmz

#include "Common/worker_thread.h"

#include "Platform/thread_kill.h"

namespace qmz {

WorkerThreadT::WorkerThreadT() : juce::Thread("WorkerThreadT2") {}

// Owners stop the thread before destroying it; the base then finds it ended.
WorkerThreadT::~WorkerThreadT() { ThreadFunction = nullptr; }

void WorkerThreadT::run() {
  RunKillableThreadBody([this] {
    if (ThreadFunction) ThreadFunction(this);
  });
}

}  // namespace qmz

// A JUCE thread whose body its owner assigns before starting it.
#pragma once

#include <functional>

#include <juce_core/juce_core.h>

namespace qmz {

class WorkerThreadT : public juce::Thread {
 public:
  WorkerThreadT();
  ~WorkerThreadT() override;

  // The body; it receives the thread so it can poll threadShouldExit. Assigned before startThread.
  std::function<void(juce::Thread*)> ThreadFunction;

  void run() override;
};

}  // namespace qmz

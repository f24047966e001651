// PivaloAgent: the per-session agent program.
#include <atomic>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "Common/tls_library.h"
#include "Common/worker_thread.h"
#include "Platform/heap_release.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "PivaloAgent/Source/vantic_user_process.h"

namespace qmz {

void InitEasylogging() { StartProgramLogging("PivaloAgent.log", "PivaloAgent"); }

}  // namespace qmz

class PivaloAgentApplication : public juce::JUCEApplication {
 public:
  PivaloAgentApplication() : m_exitEvent(nullptr), m_stopEvent(nullptr) {}

  // The core goes first (its client stopped before it is deleted), then the worker, then the library base.
  ~PivaloAgentApplication() override {
    m_userProcess.reset();
    if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
  }

  const juce::String getApplicationName() override { return "PivaloAgent"; }
  const juce::String getApplicationVersion() override { return PIVALO_VERSION; }
  bool moreThanOneInstanceAllowed() override { return false; }

  void initialise(const juce::String& parameters) override {
    qmz::ReturnLargeBlocksWhenFreed();  // the pictures' memory, once the image cache lets them go
    qmz::InitEasylogging();
    qmz::InitializeTlsLibrary();
    if (parameters.contains("--close")) {
      LOG(INFO) << "Start by '--close' command. Close.";
      QuitNow();
      return;
    }
    StartRuvokExitEventThread();
    if (m_exitEvent == nullptr) {
      LOG(ERROR) << "PivaloAgentApplication::initialise() the process exit thread not ready, program close";
      QuitNow();
      return;
    }
    m_userProcess = std::make_unique<qmz::VanticUserProcess>();
    const bool initialized = m_userProcess->Initialize();
    // From here on the exit-event worker may tear the core down; before, it finds none and only quits.
    m_readyUserProcess.store(m_userProcess.get(), std::memory_order_release);
    if (!initialized) {
      LOG(ERROR) << "PivaloAgentApplication::initialise() Failed to initialize PivaloAgent object!";
      QuitNow();
    }
  }

  void shutdown() override {
    if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
    m_exitEventThread.stopThread(5000);
  }

  void anotherInstanceStarted(const juce::String& commandLine) override {
    VLOG(5) << "PivaloAgentApplication::anotherInstanceStarted() command line: " << commandLine.toStdString();
    if (commandLine.contains("--close")) {
      LOG(INFO) << "PivaloAgentApplication::anotherInstanceStarted() ignore the command line: "
                << commandLine.toStdString();
    }
  }

  void systemRequestedQuit() override { quit(); }

  // Any thread: has the message thread quit the application.
  void QuitNow() {
    juce::MessageManager::callAsync([] {
      if (auto* application = juce::JUCEApplicationBase::getInstance()) application->systemRequestedQuit();
    });
  }

 private:
  // Once per process; later calls give the first result.
  bool StartRuvokExitEventThread() {
    static const bool started = [this] {
      DWORD session = 0xFFFFFFFF;
      ProcessIdToSessionId(GetCurrentProcessId(), &session);
      if (session == 0 || session == 0xFFFFFFFF) {
        LOG(ERROR) << "StartRuvokExitEventThread() invalid active session id : " << session;
        return false;
      }
      const std::wstring name = qmz::GetUserProcessExitEventName(session);
      m_exitEvent = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
      if (m_exitEvent == nullptr) {
        LOG(ERROR) << "StartRuvokExitEventThread() create event failed: " << juce::String(name.c_str()).toStdString();
        return false;
      }
      // The worker starts only with both of its handles.
      m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (m_stopEvent == nullptr) {
        LOG(ERROR) << "StartRuvokExitEventThread() create stop event failed: " << GetLastError();
        CloseHandle(m_exitEvent);
        m_exitEvent = nullptr;
        return false;
      }
      m_exitEventThread.ThreadFunction = [this](juce::Thread* thread) { ExitEventWait(thread); };
      m_exitEventThread.startThread();
      return true;
    }();
    return started;
  }

  // The worker: waits for the exit event, or for the stop signal that shutdown raises. A wait that fails
  // would fail again at once, so it ends the worker.
  void ExitEventWait(juce::Thread* thread) {
    if (thread->threadShouldExit()) return;
    const HANDLE events[2] = {m_exitEvent, m_stopEvent};
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 1) return;
    if (result != WAIT_OBJECT_0) {
      LOG(ERROR) << "PivaloAgentApplication::ExitEventWait() wait for the exit event failed: " << GetLastError();
      return;
    }
    LOG(WARNING) << "The exit event signaled, process need to close...";
    if (qmz::VanticUserProcess* core = m_readyUserProcess.load(std::memory_order_acquire)) core->Uninitialize();
    QuitNow();
  }

  HANDLE m_exitEvent;  // stays open for the life of the process
  qmz::WorkerThreadT m_exitEventThread;
  std::unique_ptr<qmz::VanticUserProcess> m_userProcess;
  HANDLE m_stopEvent;  // the worker's stop signal, raised by shutdown; made with the worker
  std::atomic<qmz::VanticUserProcess*> m_readyUserProcess{nullptr};
};

START_JUCE_APPLICATION(PivaloAgentApplication)

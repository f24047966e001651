// The control manager's run-time side: the status of each service, its start as a process in session 0 as
// LocalSystem, and the delivery of controls to the service process's dispatcher. The state lives in the
// machine directory (services/<name>/): the last status report and the process that made it, the history of
// every report since the last start, the service's standard output and error, and the sockets through
// which the manager reaches the dispatcher. There is no manager process: whoever starts, controls or
// queries a service does the manager's work under the service's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "winstandin/winsvc.h"

namespace winstandin::scm {

// Set in the environment of a service process: the name of the service it was started for.
constexpr const char* kServiceVariable = "WINSTANDIN_SERVICE";

// How long the manager waits for a service process to connect, and for a handler to return (as Windows).
constexpr int kPipeTimeoutMs = 30000;

// The manager's entries in the machine's System event log.
constexpr const char* kManagerSource = "Service Control Manager";
constexpr uint32_t kTransactionTimeoutEvent = 7011;  // a handler did not return in time

struct Status {
  uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t state = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// "RUNNING type=0x10 controls=0x85 exit=0 specific=0 checkpoint=0 waithint=0"
std::string FormatStatus(const Status& status);

// The service's status; SERVICE_STOPPED when it never ran or its process has ended (a service marked for
// deletion then leaves the database).
Status Query(const std::wstring& name);
// The process of a service that is not stopped; 0 otherwise.
pid_t ProcessOf(const std::wstring& name);

// Deletes a stopped service from the database, or marks a running one so that it goes when it stops.
// Returns a Win32 error code (0 on success).
uint32_t Delete(const std::wstring& name);

// Starts the registered program as the service's process and waits until its dispatcher has connected and
// ServiceMain runs. Returns a Win32 error code (0 on success).
uint32_t Start(const std::wstring& name);

// Who sends a control: a program through ControlService (refused while the service is pending), or the
// manager itself (shutdown, session changes), which reaches a pending service too.
enum class Sender { Program, Manager };

// Delivers a control (with, for SERVICE_CONTROL_SESSIONCHANGE, the event type and the session) and waits for
// the handler's result, at most kPipeTimeoutMs of machine time; a time-out is recorded in the event log. A control that has a SERVICE_ACCEPT_* bit is refused unless the service accepts it.
// Returns a Win32 error code, the handler's own when it returned one; *status gets the status afterwards.
uint32_t Deliver(const std::wstring& name, uint32_t control, uint32_t eventType, uint32_t sessionId, Sender sender,
                 Status* status);
// The same without waiting for the handler: the control is queued for the dispatcher.
void Post(const std::wstring& name, uint32_t control, uint32_t eventType, uint32_t sessionId);

// Every status report since the service's last start, one formatted status a line.
std::vector<std::string> History(const std::wstring& name);
// The file that receives the service process's standard output and error.
std::filesystem::path OutputFile(const std::wstring& name);
// The names of the services that have run on this machine.
std::vector<std::wstring> KnownServices();

// The service process's side.
struct ControlRequest {
  uint32_t control = 0;
  uint32_t eventType = 0;
  uint32_t sessionId = 0;
  uint32_t wantsReply = 0;
};
constexpr char kGo = 'G';
constexpr char kReady = 'K';
std::filesystem::path StartSocket(const std::wstring& name);
std::filesystem::path ControlSocket(const std::wstring& name, pid_t pid);
// Records a report of this process's service; false when the service's process is another one.
bool Report(const std::wstring& name, const Status& status);

}  // namespace winstandin::scm

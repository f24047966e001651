#include "core/services/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/accounts/accounts.h"
#include "core/machine/clock.h"
#include "core/machine/event_log.h"
#include "core/machine/machine.h"
#include "core/processes/process_list.h"
#include "core/services/service_database.h"
#include "core/processes/spawn.h"
#include "core/base/text.h"
#include "core/objects/unix_socket.h"
#include "core/machine/windows_folder.h"
#include "winstandin/windef.h"
#include "winstandin/winsvc.h"

extern char** environ;

namespace winstandin::scm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The run-time record of a service: its last status and the process that reported it.
struct Record {
  Status status;
  pid_t pid = 0;
  uint64_t processStart = 0;  // the process's start time, so that a reused pid is not taken for it
};

std::string FolderName(const std::wstring& name) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text::ToUtf8(text::ToLower(name))) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

fs::path Folder(const std::wstring& name) { return machine::Root() / "services" / FolderName(name); }
fs::path RecordFile(const std::wstring& name) { return Folder(name) / "status"; }
fs::path HistoryFile(const std::wstring& name) { return Folder(name) / "history"; }
std::string LockName(const std::wstring& name) { return "service-" + FolderName(name); }

void EnsureFolder(const std::wstring& name) {
  std::error_code ec;
  fs::create_directories(Folder(name), ec);
  machine::WriteFileAtomic(Folder(name) / "name", text::ToUtf8(name));
}

// The start time of a live process; 0 when it has ended or is a zombie.
uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  const auto stat = process_list::StatOf(static_cast<uint32_t>(pid));
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return 0;
  return stat->startTime;
}

std::string FormatRecord(const Record& record) {
  const Status& s = record.status;
  std::ostringstream out;
  out << "pid=" << record.pid << "\nstart=" << record.processStart << "\ntype=" << s.type << "\nstate=" << s.state
      << "\naccepted=" << s.controlsAccepted << "\nexit=" << s.win32ExitCode << "\nspecific=" << s.serviceSpecificExitCode
      << "\ncheckpoint=" << s.checkPoint << "\nwaithint=" << s.waitHint << "\n";
  return out.str();
}

Record ReadRecord(const std::wstring& name) {
  Record record;
  auto content = machine::ReadFile(RecordFile(name));
  if (!content) return record;
  std::map<std::string, uint64_t> values;
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equal = line.find('=');
    if (equal == std::string::npos) continue;
    try {
      values[line.substr(0, equal)] = std::stoull(line.substr(equal + 1));
    } catch (...) {
    }
  }
  record.pid = static_cast<pid_t>(values["pid"]);
  record.processStart = values["start"];
  Status& s = record.status;
  s.type = static_cast<uint32_t>(values.count("type") ? values["type"] : s.type);
  s.state = static_cast<uint32_t>(values.count("state") ? values["state"] : s.state);
  s.controlsAccepted = static_cast<uint32_t>(values["accepted"]);
  s.win32ExitCode = static_cast<uint32_t>(values["exit"]);
  s.serviceSpecificExitCode = static_cast<uint32_t>(values["specific"]);
  s.checkPoint = static_cast<uint32_t>(values["checkpoint"]);
  s.waitHint = static_cast<uint32_t>(values["waithint"]);
  return record;
}

bool WriteRecord(const std::wstring& name, const Record& record) {
  EnsureFolder(name);
  return machine::WriteFileAtomic(RecordFile(name), FormatRecord(record));
}

bool ProcessLives(const Record& record) {
  return record.pid > 0 && ProcessStartTime(record.pid) == record.processStart;
}

// The service has stopped: a service marked for deletion leaves the database. Under the service's lock.
void Stopped(const std::wstring& name) {
  if (services::Exists(name) && services::IsMarkedForDelete(name)) services::Remove(name);
}

// The record, with a process that ended without reporting SERVICE_STOPPED seen as stopped. Under the lock.
Record CurrentRecord(const std::wstring& name) {
  Record record = ReadRecord(name);
  if (record.status.state != SERVICE_STOPPED && !ProcessLives(record)) {
    record.status = Status{record.status.type, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
    WriteRecord(name, record);
    Stopped(name);
  }
  return record;
}

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// The SERVICE_ACCEPT_* bit of a control, 0 for a control that every service receives.
uint32_t AcceptBit(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_TIMECHANGE: return SERVICE_ACCEPT_TIMECHANGE;
    case SERVICE_CONTROL_TRIGGEREVENT: return SERVICE_ACCEPT_TRIGGEREVENT;
    case 64: return 0x800;  // SERVICE_CONTROL_USERMODEREBOOT, SERVICE_ACCEPT_USERMODEREBOOT (not in mingw-w64)
    default: return 0;
  }
}

std::vector<std::string> ServiceEnvironment(const std::wstring& name) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string variable = text.substr(0, text.find('='));
    // Session 0 has no display; the service's temporary folder is the system account's. The machine's X
    // authority stays, so that the sessions' environments made by the service carry it to their displays.
    if (variable == "DISPLAY" || variable == "TMPDIR" || variable == "TMP" ||
        variable == "TEMP" || variable == kServiceVariable) {
      continue;
    }
    environment.push_back(text);
  }
  environment = accounts::WithToken(environment, accounts::LocalSystem());
  // Made through the Windows folder, so that the folder is made whole (with its shell) first.
  const fs::path tempFolder = windows_folder::Folder() / "Temp";
  std::error_code ec;
  fs::create_directories(tempFolder, ec);
  const std::string temp = tempFolder.string();
  for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) environment.push_back(std::string(variable) + "=" + temp);
  environment.push_back(std::string(kServiceVariable) + "=" + text::ToUtf8(name));
  return environment;
}

uint32_t SpawnError(int error) {
  if (error == ENOENT || error == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  if (error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Waits for the dispatcher of the started process: a connection from another process is turned away.
// True once the dispatcher has confirmed that ServiceMain runs.
bool AwaitDispatcher(int listenFd, pid_t pid, int processFd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPipeTimeoutMs);
  bool connected = false;
  while (!connected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entries[2] = {{listenFd, POLLIN, 0}, {processFd, POLLIN, 0}};
    const int ready = ::poll(entries, processFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (processFd >= 0 && (entries[1].revents & POLLIN) != 0) break;  // the process has ended
    if ((entries[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid) {
      char reply = 0;
      connected = unix_socket::SendAll(fd, &kGo, 1) && unix_socket::ReceiveAll(fd, &reply, 1, deadline) &&
                  reply == kReady;
    }
    ::close(fd);
    if (!connected && peer.pid == pid) break;
  }
  return connected;
}

}  // namespace

std::string FormatStatus(const Status& status) {
  static const char* names[] = {"UNKNOWN",          "STOPPED",       "START_PENDING", "STOP_PENDING",
                                "RUNNING",          "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  std::ostringstream out;
  out << (status.state < 8 ? names[status.state] : names[0]) << std::hex << " type=0x" << status.type
      << " controls=0x" << status.controlsAccepted << std::dec << " exit=" << status.win32ExitCode
      << " specific=" << status.serviceSpecificExitCode << " checkpoint=" << status.checkPoint
      << " waithint=" << status.waitHint;
  return out.str();
}

Status Query(const std::wstring& name) {
  Record record = ReadRecord(name);
  if (record.status.state == SERVICE_STOPPED || ProcessLives(record)) return record.status;
  machine::Lock lock(LockName(name));
  return CurrentRecord(name).status;
}

pid_t ProcessOf(const std::wstring& name) {
  Record record = ReadRecord(name);
  return record.status.state != SERVICE_STOPPED && ProcessLives(record) ? record.pid : 0;
}

uint32_t Delete(const std::wstring& name) {
  machine::Lock lock(LockName(name));
  if (!services::Exists(name) || services::IsMarkedForDelete(name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  const bool stopped = CurrentRecord(name).status.state == SERVICE_STOPPED;
  if (!stopped) return services::MarkForDelete(name) ? 0 : ERROR_CANTWRITE;
  // CurrentRecord may have found the process ended and removed a service marked before.
  return !services::Exists(name) || services::Remove(name) ? 0 : ERROR_CANTWRITE;
}

uint32_t Start(const std::wstring& name) {
  machine::Lock lock(LockName(name));
  auto config = services::Load(name);
  if (!config) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (services::IsMarkedForDelete(name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (CurrentRecord(name).status.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;

  spawn::Request request;
  request.argv = services::SplitImagePath(config->imagePath);
  if (request.argv.empty()) return ERROR_FILE_NOT_FOUND;
  request.environment = ServiceEnvironment(name);
  request.workingFolder = machine::Root().string();
  EnsureFolder(name);
  request.outputFile = OutputFile(name).string();
  machine::WriteFileAtomic(HistoryFile(name), "");

  const fs::path startSocket = StartSocket(name);
  const int listenFd = unix_socket::Listen(startSocket);
  if (listenFd < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  const spawn::Started started = spawn::Start(request);
  const pid_t pid = started.pid;
  if (pid == 0) {
    const int error = errno;
    ::close(listenFd);
    ::unlink(startSocket.c_str());
    return SpawnError(error);
  }
  Record record;
  record.pid = pid;
  record.processStart = ProcessStartTime(pid);
  record.status.state = SERVICE_START_PENDING;
  WriteRecord(name, record);

  const bool connected = AwaitDispatcher(listenFd, pid, started.pidfd);
  if (started.pidfd >= 0) ::close(started.pidfd);
  ::close(listenFd);
  ::unlink(startSocket.c_str());
  if (connected) return 0;
  if (ProcessLives(record)) ::kill(pid, SIGKILL);
  record.status = Status{record.status.type, SERVICE_STOPPED, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 0, 0};
  WriteRecord(name, record);
  Stopped(name);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

uint32_t Deliver(const std::wstring& name, uint32_t control, uint32_t eventType, uint32_t sessionId, Sender sender,
                 Status* status) {
  if (control == 0 || control > 255) return ERROR_INVALID_PARAMETER;
  if (!services::Exists(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  const Record record = [&] {
    machine::Lock lock(LockName(name));
    return CurrentRecord(name);
  }();
  *status = record.status;
  if (record.status.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (sender == Sender::Program && IsPending(record.status.state)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  const uint32_t bit = AcceptBit(control);
  if (bit != 0 && (record.status.controlsAccepted & bit) == 0) return ERROR_INVALID_SERVICE_CONTROL;

  const int fd = unix_socket::Connect(ControlSocket(name, record.pid));
  if (fd < 0) {
    *status = Query(name);
    return status->state == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  ControlRequest request{control, eventType, sessionId, 1};
  uint32_t result = 0;
  // The handler's time is the machine's: at a faster clock the manager gives up sooner too.
  const auto deadline = Clock::now() + clock::RealDuration(kPipeTimeoutMs);
  const bool answered = unix_socket::SendAll(fd, &request, sizeof(request)) &&
                        unix_socket::ReceiveAll(fd, &result, sizeof(result), deadline);
  ::close(fd);
  *status = Query(name);
  if (answered) return result;
  if (status->state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  event_log::Record(kTransactionTimeoutEvent, kManagerSource,
                    "A timeout (" + std::to_string(kPipeTimeoutMs) +
                        " milliseconds) was reached while waiting for a transaction response from the " +
                        text::ToUtf8(name) + " service.");
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

void Post(const std::wstring& name, uint32_t control, uint32_t eventType, uint32_t sessionId) {
  const pid_t pid = ProcessOf(name);
  if (pid == 0) return;
  const int fd = unix_socket::Connect(ControlSocket(name, pid));
  if (fd < 0) return;
  ControlRequest request{control, eventType, sessionId, 0};
  unix_socket::SendAll(fd, &request, sizeof(request));
  ::close(fd);
}

std::vector<std::string> History(const std::wstring& name) {
  std::vector<std::string> lines;
  std::ifstream in(HistoryFile(name));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

fs::path OutputFile(const std::wstring& name) { return Folder(name) / "output.log"; }

std::vector<std::wstring> KnownServices() {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(machine::Root() / "services", ec)) {
    if (auto name = machine::ReadFile(entry.path() / "name")) names.push_back(text::FromUtf8(*name));
  }
  return names;
}

fs::path StartSocket(const std::wstring& name) { return Folder(name) / "start.sock"; }

fs::path ControlSocket(const std::wstring& name, pid_t pid) {
  return Folder(name) / ("control-" + std::to_string(pid) + ".sock");
}

bool Report(const std::wstring& name, const Status& status) {
  machine::Lock lock(LockName(name));
  Record record = ReadRecord(name);
  if (record.pid != ::getpid()) return false;
  record.status = status;
  if (!WriteRecord(name, record)) return false;
  std::ofstream(HistoryFile(name), std::ios::app) << FormatStatus(status) << "\n";
  if (status.state == SERVICE_STOPPED) Stopped(name);
  return true;
}

}  // namespace winstandin::scm

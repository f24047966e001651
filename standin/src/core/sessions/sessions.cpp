#include "core/sessions/sessions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "core/machine/machine.h"
#include "core/processes/process_environment.h"
#include "core/processes/process_list.h"
#include "core/base/text.h"

namespace winstandin::sessions {

namespace {

constexpr int kConnected = 1;     // WTSConnected
constexpr int kDisconnected = 4;  // WTSDisconnected

}  // namespace

Session* Table::Find(uint32_t id) {
  for (auto& s : sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

uint32_t Table::NewId() {
  for (const auto& s : sessions) lastId = std::max(lastId, s.id);
  return ++lastId;
}

Table Load() {
  Table table;
  auto content = machine::ReadFile(machine::Path("sessions"));
  if (!content) {
    table.activeConsole = 1;
    const char* display = std::getenv("DISPLAY");
    table.sessions = {{0, L"Services", kDisconnected, "", ""},
                      {1, L"Console", kConnected, "", display != nullptr ? display : ""}};
    return table;
  }
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "console") {
      fields >> table.activeConsole;
    } else if (kind == "last") {
      fields >> table.lastId;
    } else if (kind == "session") {
      Session s;
      std::string name;
      fields >> s.id >> s.connectState >> s.locked >> s.user >> s.display;
      if (s.user == "-") s.user.clear();
      if (s.display == "-") s.display.clear();
      std::getline(fields >> std::ws, name);
      s.winStationName = text::FromUtf8(name);
      table.sessions.push_back(s);
    }
  }
  return table;
}

bool Save(const Table& table) {
  std::ostringstream out;
  out << "console " << table.activeConsole << "\n";
  out << "last " << table.lastId << "\n";
  for (const auto& s : table.sessions) {
    out << "session " << s.id << " " << s.connectState << " " << s.locked << " " << (s.user.empty() ? "-" : s.user) << " "
        << (s.display.empty() ? "-" : s.display) << " " << text::ToUtf8(s.winStationName) << "\n";
  }
  return machine::WriteFileAtomic(machine::Path("sessions"), out.str());
}

bool Reset() {
  std::error_code ec;
  std::filesystem::remove(machine::Path("sessions"), ec);
  return !ec;
}

bool IsLocked(uint32_t id) {
  Table table = Load();
  const Session* session = table.Find(id);
  return session != nullptr && session->locked;
}

std::optional<uint32_t> OfProcess(uint32_t pid) {
  if (auto value = process_environment::ValueOf(pid, kSessionVariable)) {
    try {
      return static_cast<uint32_t>(std::stoul(*value));
    } catch (...) {
      return std::nullopt;
    }
  }
  if (!process_list::StatOf(pid)) return std::nullopt;
  return Load().activeConsole;
}

}  // namespace winstandin::sessions

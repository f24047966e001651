#include "hook_times.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qmz::benchmarks {

std::vector<HookCall> ReadHookCalls(const std::filesystem::path& file) {
  std::vector<HookCall> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    std::istringstream fields(line);
    int64_t sent = 0, entered = 0, returned = 0;
    HookCall call;
    if (!(fields >> sent >> entered >> returned >> call.virtualKey >> call.flags)) continue;
    call.sent = std::chrono::nanoseconds(sent);
    call.entered = std::chrono::nanoseconds(entered);
    call.returned = std::chrono::nanoseconds(returned);
    calls.push_back(call);
  }
  return calls;
}

std::vector<HookCall> FirstShows(const std::vector<HookCall>& calls) {
  // The picture keys of the agent's table, with the number of pictures each one shows.
  const std::map<uint32_t, int> pictures = {{0xB0, 1}, {0xB1, 1}, {0xB2, 1}, {0xB3, 1},
                                            {0x90, 2}, {0x14, 2}, {0x91, 2}};
  std::map<uint32_t, int> seen;
  std::vector<HookCall> first;
  for (const HookCall& call : calls) {
    const auto found = pictures.find(call.virtualKey);
    if (!call.IsRelease() || found == pictures.end() || seen[call.virtualKey] >= found->second) continue;
    ++seen[call.virtualKey];
    first.push_back(call);
  }
  return first;
}

}  // namespace qmz::benchmarks

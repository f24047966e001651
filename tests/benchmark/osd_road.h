// The road of a picture through the agent's OSD window, as the X server sees it from a connection of the
// benchmark's own: the first request of ShowOSD (the opacity property set as the window is hidden), or,
// from idle, the creation of the new window, then the input shape of the new picture, the map and the first
// drawing in the window after it (a damage report: the server's fill of the window's background counts as
// much as the program's paint). Each is stamped when the benchmark reads it, between its looks at the
// screen, so a step can read later than the look that saw the pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <juce_graphics/juce_graphics.h>

typedef struct _XDisplay Display;  // Xlib's, without its macros

namespace qmz::benchmarks {

// The agent's top-level window of the bounds on the display; 0 when there is none.
unsigned long AgentWindow(Display* display, pid_t agent, juce::Rectangle<int> bounds);

class OsdRoad {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the agent's top-level window of the bounds, or, while there is none, the next top-level window
  // that the agent makes.
  OsdRoad(pid_t agent, juce::Rectangle<int> bounds);
  ~OsdRoad();
  OsdRoad(const OsdRoad&) = delete;
  OsdRoad& operator=(const OsdRoad&) = delete;
  // A picture's road begins: what the server reported before is dropped.
  void Begin(Clock::time_point start);
  // Reads what the server has reported so far.
  void Poll();
  // The picture reached the screen at the time: its marks join the samples of each step, in
  // milliseconds since Begin (a step that was not seen adds none).
  void End(Clock::time_point shown);
  // Steps that the X server does not report, stamped where they happen: the service's listener operation
  // (service_host's stamp), its frame at a greeted client of the benchmark's own (the agent reads the same
  // broadcast), the key read by the stand-in's keyboard watch and the agent's hook call (the stand-in's
  // hook times; the hook's return posts the show).
  static constexpr const char* kListener = "the service's listener operation";
  static constexpr const char* kFrame = "frame at a greeted client";
  static constexpr const char* kKeyRead = "key read by the stand-in's keyboard watch";
  static constexpr const char* kHookEntered = "the agent's hook entered";
  static constexpr const char* kHookReturned = "the agent's hook returned";
  void Mark(const char* step, Clock::time_point at);
  // The steps in the order of the road, with their samples.
  std::vector<std::pair<std::string, std::vector<double>>> Steps() const;

 private:
  void Stamp(const std::string& step);
  void Watch(unsigned long window);

  Display* m_display = nullptr;
  pid_t m_agent = 0;
  unsigned long m_window = 0;
  unsigned long m_damage = 0;
  unsigned long m_opacity = 0;
  int m_shapeEvent = 0;
  int m_damageEvent = 0;
  Clock::time_point m_start;
  std::map<std::string, Clock::time_point> m_marks;
  std::map<std::string, std::vector<double>> m_samples;
};

}  // namespace qmz::benchmarks

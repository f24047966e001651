// Latency and footprint of the whole system on the X display, each beside its bare counterpart measured
// in the same run: the service and the agent run as real processes on a stand-in machine.
// - Firmware event to pixels: the stand-in firmware's delivery to the first look at the screen that
//   shows the picture's own pixels; key to pixels: an XTest Caps Lock press, the same way, while the last
//   picture still shows and, from idle (a twentieth as many), once its window has left the desktop. Their
//   floor: a bare X client mapping and drawing a window of the OSD window's size, measured the same way.
// - Service push, one way: the stand-in firmware's delivery (the raise to the service's listener
//   operation) on a line of its own, and the service's own part, the listener operation to the frame at
//   a greeted client, beside a bare Beast TLS server process pushing one frame on a line of its input,
//   from where it begins its push (each process stamps the same point), the two taking turns; the same to
//   8 clients (the frame at the last of them). Each server has one connection more that reads nothing
//   meanwhile: the service its agent, stopped (SIGSTOP) so that its pictures do not load the machine
//   while either server pushes, the bare server a client in the agent's place that never reads. Five
//   pushes of each server per event: a push costs well under a millisecond.
// - Footprint: the peak resident set of the agent and the service after all 23 pictures have been on
//   the screen, beside a bare JUCE window and the bare TLS server; wake-ups per second while idle.
// - A key in the agent's hook: the time its low-level keyboard hook procedure takes for each key event of
//   the run (the stand-in writes it), beside a bare JUCE program's hook that does nothing, for the same
//   keys; also on the agent's first show of each key picture.
// Options: --events=N (default 100) events per latency, --idle_seconds=S (default 10), --cpu_hogs: once
// the system runs, one spinning process pinned to each CPU the benchmark may use (see cpu_hogs.h).
// Prints one table of ratios at the end, then the road of a picture after each kind of event (where its
// steps reach the X server). No measured time is asserted.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Common/channel_message.h"
#include "Common/scope_guards.h"
#include "PivaloAgent/Source/osd_picture.h"
#include "Platform/com_api.h"
#include "listener_stamps.h"
#include "support/osd_test_support.h"
#include "process_stats.h"
#include "system_under_test.h"
#include "testing/firmware.h"

// Last: the macros of Xlib clash with names above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "bare_x_window.h"
#include "hook_times.h"
#include "cpu_hogs.h"
#include "osd_road.h"
#include "screen_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmz::benchmarks::OsdRoad;
using qmz::benchmarks::PictureProbe;
using qmz::benchmarks::SystemUnderTest;

struct Options {
  int events = 100;
  double idleSeconds = 10;
  bool cpuHogs = false;
};

// What the footprint benchmark saw, for the table.
struct Footprint {
  long agentKib = 0, serviceKib = 0, bareWindowKib = 0, bareServerKib = 0;  // peaks
  long picturesKib = 0;  // the pictures decoded as the image cache holds them, less the bare window's own
  long agentRestKib = 0, bareWindowRestKib = 0;  // resident once the cache has let the pictures go
  double agentWakeups = 0, serviceWakeups = 0, bareWindowWakeups = 0, bareServerWakeups = 0;
  std::map<std::string, double> agentThreads, bareWindowThreads;  // wake-ups per second by thread
};

Options g_options;
SystemUnderTest* g_system = nullptr;
std::map<std::string, std::vector<double>> g_samples;  // milliseconds, by measure
std::map<std::string, std::vector<std::pair<std::string, std::vector<double>>>> g_roads;  // by measure
std::optional<Footprint> g_footprint;
std::filesystem::path g_agentHookTimes;  // where the stand-in writes the agent's hook calls
std::vector<qmz::benchmarks::HookCall> g_agentHookCalls, g_bareHookCalls;
size_t g_hogs = 0;  // the CPU hogs that ran beside the benchmark
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

double Milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// Nearest rank of the sorted samples.
double Percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::max<size_t>(rank, 1) - 1];
}

void Record(benchmark::State& state, const std::string& measure, const std::vector<double>& samples,
            const std::string& counterPrefix = "") {
  if (samples.empty() || state.error_occurred()) return;
  g_samples[measure] = samples;
  state.counters[counterPrefix + "median_ms"] = Percentile(samples, 0.5);
  state.counters[counterPrefix + "p99_ms"] = Percentile(samples, 0.99);
}

// A short pause between two looks at the screen, so that the looks leave the X server and the programs
// their share of a small machine.
void PauseBetweenLooks() { std::this_thread::sleep_for(200us); }

// Looks at the screen until the picture shows; the time at which the first look that saw it was asked
// for, so that the time of reading the pixels back is not counted.
std::optional<Clock::time_point> WaitUntilShown(PictureProbe& probe, std::chrono::milliseconds timeout,
                                                const std::function<void()>& betweenLooks = {}) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (betweenLooks) betweenLooks();
    const auto look = Clock::now();
    if (probe.OnScreen()) return look;
    if (look >= end) return std::nullopt;
    PauseBetweenLooks();
  }
}

bool WaitUntilGone(PictureProbe& probe, std::chrono::milliseconds timeout) {
  return agente2e::PollUntil([&] { return !probe.OnScreen(); }, timeout, 5ms);
}

std::unique_ptr<PictureProbe> OsdProbe(const std::string& file) {
  const juce::Image picture = g_system->Picture(file);
  return std::make_unique<PictureProbe>(g_system->XDisplay(), picture,
                                        SystemUnderTest::PictureOrigin(picture, g_system->OsdBounds()));
}

// A firmware report: the event id in byte 0 and the value at the event's data position (none: -1).
std::vector<uint8_t> Report(uint8_t id, int position, uint8_t value) {
  std::vector<uint8_t> report(32, 0);
  report[0] = id;
  if (position >= 0) report[static_cast<size_t>(position)] = value;
  return report;
}

std::vector<uint8_t> FanReport(bool max) { return Report(48, 30, max ? 1 : 0); }

// The stand-in firmware's delivery to the machine's subscribers: true when the service took it.
bool Deliver(const std::vector<uint8_t>& report) { return winstandin::testing::RaiseFirmwareReport(report) == 1; }

KeyCode KeyCodeOf(KeySym keysym) { return XKeysymToKeycode(g_system->XDisplay(), keysym); }

void PressAndRelease(KeyCode key) {
  Display* display = g_system->XDisplay();
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
}

bool IndicatorOn(const char* name) {
  Display* display = g_system->XDisplay();
  Bool on = False;
  XkbGetNamedIndicator(display, XInternAtom(display, name, False), nullptr, &on, nullptr, nullptr);
  return on == True;
}

void BM_BareXWindowToPixels(benchmark::State& state) {
  const juce::Image picture = g_system->Picture("fan_max.png");
  const juce::Rectangle<int> bounds = g_system->OsdBounds();
  const juce::Point<int> origin = SystemUnderTest::PictureOrigin(picture, bounds);
  qmz::benchmarks::BareXWindow window(bounds, picture, origin - bounds.getPosition());
  PictureProbe probe(g_system->XDisplay(), picture, origin);
  if (!window.IsOpen() || !probe.IsUsable()) return Fail(state, "no bare X window or no picture to look for");
  if (!WaitUntilGone(probe, 3s)) return Fail(state, "the picture is on the screen before the window is mapped");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    window.Map();
    const auto shown = WaitUntilShown(probe, 3s, [&] { window.Pump(); });
    if (!shown) return Fail(state, "the bare window's picture did not reach the screen");
    samples.push_back(Milliseconds(*shown - start));
    state.SetIterationTime(samples.back() / 1000);
    window.Unmap();
    if (!WaitUntilGone(probe, 3s)) return Fail(state, "the bare window's picture stayed after the unmap");
  }
  Record(state, "floor", samples);
}

void BM_FirmwareEventToPixels(benchmark::State& state) {
  auto max = OsdProbe("fan_max.png");
  auto normal = OsdProbe("fan_normal.png");
  if (!max->IsUsable() || !normal->IsUsable()) return Fail(state, "the fan pictures cannot be looked for");
  // Ready once a delivered event shows: the agent has greeted and its window exists.
  const bool ready = agente2e::PollUntil(
      [&] { return Deliver(FanReport(true)) && WaitUntilShown(*max, 500ms).has_value(); }, 20s, 0ms);
  if (!ready) return Fail(state, "no firmware event reaches the screen; the agent's log:\n" + g_system->AgentLog());
  OsdRoad road(g_system->AgentPid(), g_system->OsdBounds());
  qmz::benchmarks::DropArrivedFrames(g_system->ServiceClient());
  qmz::benchmarks::ListenerStamps stamps(g_system->ListenerStampFile());
  stamps.SkipWritten();
  bool showMax = false;
  std::vector<double> samples;
  for (auto _ : state) {
    PictureProbe& target = showMax ? *max : *normal;
    if (target.OnScreen()) return Fail(state, "the next picture is on the screen before its event");
    const auto start = Clock::now();
    road.Begin(start);
    if (!Deliver(FanReport(showMax))) return Fail(state, "the service did not take the firmware event");
    const auto shown = WaitUntilShown(target, 3s, [&] { road.Poll(); });
    if (!shown) return Fail(state, "a firmware event's picture did not reach the screen");
    if (const auto called = stamps.Next()) road.Mark(OsdRoad::kListener, *called);
    if (const auto frame = g_system->ServiceClient().NextFrame(1s)) road.Mark(OsdRoad::kFrame, frame->Arrived);
    road.End(*shown);
    samples.push_back(Milliseconds(*shown - start));
    state.SetIterationTime(samples.back() / 1000);
    showMax = !showMax;
  }
  qmz::benchmarks::DropArrivedFrames(g_system->ServiceClient());
  Record(state, "firmware", samples);
  if (!state.error_occurred()) g_roads["firmware"] = road.Steps();
}

// The agent's hook call of the Caps Lock release pressed at the time (the release shows the picture),
// from the stand-in's hook times, on the road.
void MarkHookCall(OsdRoad& road, Clock::time_point pressed) {
  constexpr uint32_t kCapsLock = 0x14;  // VK_CAPITAL
  const auto calls = qmz::benchmarks::ReadHookCalls(g_agentHookTimes);
  for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
    if (Clock::time_point(call->sent) < pressed) return;
    if (call->virtualKey != kCapsLock || !call->IsRelease()) continue;
    road.Mark(OsdRoad::kKeyRead, Clock::time_point(call->sent));
    road.Mark(OsdRoad::kHookEntered, Clock::time_point(call->entered));
    road.Mark(OsdRoad::kHookReturned, Clock::time_point(call->returned));
    return;
  }
}

// Presses Caps Lock and waits until the picture of the state after the press shows (each press flips the
// state), with the road when one is given; the time from the press, none when it did not show.
std::optional<double> PressCapsLock(KeyCode caps, PictureProbe& on, PictureProbe& off, OsdRoad* road,
                                    std::chrono::milliseconds timeout) {
  PictureProbe& target = IndicatorOn("Caps Lock") ? off : on;
  if (target.OnScreen() && !WaitUntilGone(target, 3s)) return std::nullopt;
  const auto start = Clock::now();
  if (road != nullptr) road->Begin(start);
  PressAndRelease(caps);
  const auto shown = WaitUntilShown(target, timeout, [&] {
    if (road != nullptr) road->Poll();
  });
  if (!shown) return std::nullopt;
  if (road != nullptr) {
    MarkHookCall(*road, start);
    road->End(*shown);
  }
  return Milliseconds(*shown - start);
}

// Caps Lock presses that follow each other while the last picture still shows (its window on the
// desktop), or, from idle, each once the last picture has faded and the window has left the desktop.
void MeasureKeyToPixels(benchmark::State& state, bool fromIdle) {
  const KeyCode caps = KeyCodeOf(XK_Caps_Lock);
  auto on = OsdProbe("CapsLock_ON.png");
  auto off = OsdProbe("CapsLock_OFF.png");
  if (caps == 0 || !on->IsUsable() || !off->IsUsable()) return Fail(state, "no Caps Lock key or pictures");
  const bool initiallyOn = IndicatorOn("Caps Lock");
  // Ready once a press shows: the agent's keyboard hook is in place.
  if (!agente2e::PollUntil([&] { return PressCapsLock(caps, *on, *off, nullptr, 500ms).has_value(); }, 10s, 0ms)) {
    return Fail(state, "no Caps Lock press reaches the screen; the agent's log:\n" + g_system->AgentLog());
  }
  OsdRoad road(g_system->AgentPid(), g_system->OsdBounds());
  std::vector<double> samples;
  for (auto _ : state) {
    if (fromIdle && !agente2e::PollUntil(
                        [] {
                          return qmz::benchmarks::AgentWindow(g_system->XDisplay(), g_system->AgentPid(),
                                                              g_system->OsdBounds()) == 0;
                        },
                        5s, 10ms)) {
      Fail(state, "the agent's window stayed on the desktop after its picture had faded");
      break;
    }
    const auto latency = PressCapsLock(caps, *on, *off, &road, 3s);
    if (!latency) {
      Fail(state, "a Caps Lock press did not reach the screen");
      break;
    }
    samples.push_back(*latency);
    state.SetIterationTime(*latency / 1000);
  }
  if (IndicatorOn("Caps Lock") != initiallyOn) PressCapsLock(caps, *on, *off, nullptr, 3s);  // as it was
  const std::string measure = fromIdle ? "key from idle" : "key";
  Record(state, measure, samples);
  if (!state.error_occurred()) g_roads[measure] = road.Steps();
}

void BM_KeyToPixels(benchmark::State& state) { MeasureKeyToPixels(state, false); }

void BM_KeyToPixelsFromIdle(benchmark::State& state) { MeasureKeyToPixels(state, true); }

using Clients = std::vector<qmz::testing::WebSocketTestClient*>;

// The latest time at which one of the clients had the expected frame; none when one did not get it.
std::optional<Clock::time_point> LastArrival(const Clients& clients, const std::string& expected) {
  std::optional<Clock::time_point> last;
  for (auto* client : clients) {
    const auto frame = client->NextFrame(3s);
    if (!frame || frame->Payload != expected) return std::nullopt;
    last = std::max(last.value_or(frame->Arrived), frame->Arrived);
  }
  return last;
}

struct PushSamples {
  std::vector<double> delivery;  // the stand-in's: the raise to the service's listener operation
  std::vector<double> service;   // the service's own: the listener operation to the last client's frame
  std::vector<double> bare;      // the bare server's own: the start of its push to the last client's frame
};

// A fan event through the stand-in firmware to every client of the service, split where service_host
// stamped the listener operation; false with the reason.
bool ServicePush(const Clients& clients, bool fanMax, qmz::benchmarks::ListenerStamps& stamps, PushSamples* samples,
                 std::string* error) {
  const std::string expected =
      qmz::ChannelMessage(qmz::ChannelCommand::FanChanged, fanMax ? "1" : "0").ToJson().toStdString();
  const auto start = Clock::now();
  if (!Deliver(FanReport(fanMax))) {
    *error = "the service did not take the firmware event";
    return false;
  }
  const auto last = LastArrival(clients, expected);
  // The raise returns once the listener operation has returned, and service_host stamps it before that.
  const auto called = stamps.Next();
  if (!last || !called) {
    *error = !last ? "the event did not arrive as its broadcast" : "the service stamped no listener operation";
    return false;
  }
  samples->delivery.push_back(Milliseconds(*called - start));
  samples->service.push_back(Milliseconds(*last - *called));
  return true;
}

bool BarePush(const Clients& clients, qmz::benchmarks::ListenerStamps& stamps, PushSamples* samples,
              std::string* error) {
  const std::string message = qmz::ChannelMessage(qmz::ChannelCommand::FanChanged, "1").ToJson().toStdString();
  const bool taken = g_system->PushBare(message);
  const auto last = taken ? LastArrival(clients, message) : std::nullopt;
  // The bare server writes its stamp once Push has returned, which may be after the frame arrived.
  std::optional<Clock::time_point> begun;
  if (last) agente2e::PollUntil([&] { return (begun = stamps.Next()).has_value(); }, 1s, 1ms);
  if (!begun) {
    *error = !taken ? "the bare server took no trigger"
                    : !last ? "the bare server's frame did not arrive" : "the bare server stamped no push";
    return false;
  }
  samples->bare.push_back(Milliseconds(*last - *begun));
  return true;
}

// The service's push and the bare server's, one of each per iteration and each first in every other
// one, so that both meet the same load of the machine; the agent is stopped meanwhile. The measures are
// recorded under the prefix's names.
void MeasurePushes(benchmark::State& state, const Clients& serviceClients, const Clients& bareClients,
                   const std::string& prefix) {
  qmz::benchmarks::ListenerStamps stamps(g_system->ListenerStampFile());
  qmz::benchmarks::ListenerStamps bareStamps(g_system->BareStampFile());
  stamps.SkipWritten();
  bareStamps.SkipWritten();
  for (const Clients& clients : {serviceClients, bareClients}) {
    for (auto* client : clients) qmz::benchmarks::DropArrivedFrames(*client);
  }
  PushSamples samples;
  ::kill(g_system->AgentPid(), SIGSTOP);
  const qmz::CleanupGuard resumeAgent([] { ::kill(g_system->AgentPid(), SIGCONT); });
  bool fanMax = true;
  bool serviceFirst = true;
  std::string error;
  for (auto _ : state) {
    auto service = [&] { return ServicePush(serviceClients, fanMax, stamps, &samples, &error); };
    auto bare = [&] { return BarePush(bareClients, bareStamps, &samples, &error); };
    if (!(serviceFirst ? service() && bare() : bare() && service())) return Fail(state, error);
    state.SetIterationTime(samples.service.back() / 1000);
    fanMax = !fanMax;
    serviceFirst = !serviceFirst;
  }
  Record(state, prefix + "firmware delivery", samples.delivery, "delivery_");
  Record(state, prefix + "push", samples.service);
  Record(state, prefix + "bare push", samples.bare, "bare_");
}

void BM_PushOneWay(benchmark::State& state) {
  MeasurePushes(state, {&g_system->ServiceClient()}, {&g_system->BareClient()}, "");
}

constexpr size_t kManyClients = 8;
constexpr int kPushesPerEvent = 5;

// The system's client of a server and more made by the function, kManyClients in all; the made ones
// are kept in *made. Empty when one could not be made.
Clients ManyClients(qmz::testing::WebSocketTestClient& first,
                    const std::function<std::unique_ptr<qmz::testing::WebSocketTestClient>()>& make,
                    std::vector<std::unique_ptr<qmz::testing::WebSocketTestClient>>* made) {
  Clients clients{&first};
  while (clients.size() < kManyClients) {
    made->push_back(make());
    if (made->back() == nullptr) return {};
    clients.push_back(made->back().get());
  }
  return clients;
}

void BM_PushToManyClients(benchmark::State& state) {
  std::vector<std::unique_ptr<qmz::testing::WebSocketTestClient>> made;
  const Clients service = ManyClients(g_system->ServiceClient(), [] { return g_system->NewServiceClient(); }, &made);
  const Clients bare = ManyClients(g_system->BareClient(), [] { return g_system->NewBareClient(); }, &made);
  if (service.empty() || bare.empty()) return Fail(state, "a server did not take every client");
  MeasurePushes(state, service, bare, "many: ");
}

// Shows every picture of the agent through the service's commands and through keys; false with the
// pictures that did not show.
bool ShowAllPictures(std::string* error) {
  std::set<std::string> shown;
  // Triggers and waits until one of the files' pictures shows that was not on the screen before. A
  // picture of one file is first let go from the screen, since its trigger cannot change it.
  auto step = [&](const std::vector<std::string>& files, const std::function<bool()>& trigger) {
    std::vector<std::unique_ptr<PictureProbe>> probes;
    for (const auto& file : files) probes.push_back(OsdProbe(file));
    if (probes.size() == 1 && !WaitUntilGone(*probes[0], 3s)) return;
    std::vector<bool> before;
    for (auto& probe : probes) before.push_back(probe->OnScreen());
    if (!trigger()) return;
    agente2e::PollUntil(
        [&] {
          for (size_t i = 0; i < probes.size(); ++i) {
            if (before[i] || !probes[i]->OnScreen()) continue;
            shown.insert(files[i]);
            return true;
          }
          return false;
        },
        3s, 1ms);
  };
  const std::string touchpadKey = "\"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PrecisionTouchPad\\Status\"";
  const struct {
    int touchpadEnabled;  // the registry value the agent reads for the touchpad picture; -1: not set
    std::vector<uint8_t> report;
    const char* file;
  } firmware[] = {
      {-1, FanReport(true), "fan_max.png"},        {-1, FanReport(false), "fan_normal.png"},
      {0, Report(13, 29, 1), "touchpad_off.png"},  {1, Report(13, 29, 0), "touchpad_on.png"},
      {-1, Report(51, 27, 1), "fnlock.png"},       {-1, Report(51, 27, 0), "fn unlock.png"},
      {-1, Report(57, 25, 1), "camera_on.png"},    {-1, Report(57, 25, 0), "camera_off.png"},
      {-1, Report(52, -1, 0), "mic off.png"},      {-1, Report(52, -1, 0), "mic.png"},  // the device starts unmuted
      {-1, Report(53, 28, 0), "turbo.png"},        {-1, Report(53, 28, 1), "game.png"},
      {-1, Report(53, 28, 2), "normal.png"},
  };
  for (const auto& event : firmware) {
    if (event.touchpadEnabled >= 0 &&
        g_system->Machine().Winctl("reg set " + touchpadKey + " Enabled dword " + std::to_string(event.touchpadEnabled)) != 0) {
      *error = "cannot set the touchpad registry value";
      return false;
    }
    step({event.file}, [&] { return Deliver(event.report); });
  }
  const struct {
    KeySym key;
    const char* file;
    const char* offFile;  // a lock key's picture for its off state
  } keys[] = {
      {XF86XK_AudioPlay, "play_pause.png", nullptr},  {XF86XK_AudioStop, "stop.png", nullptr},
      {XF86XK_AudioPrev, "prev.png", nullptr},        {XF86XK_AudioNext, "next.png", nullptr},
      {XK_Num_Lock, "NumLock_ON.png", "NumLock_OFF.png"}, {XK_Num_Lock, "NumLock_ON.png", "NumLock_OFF.png"},
      {XK_Caps_Lock, "CapsLock_ON.png", "CapsLock_OFF.png"}, {XK_Caps_Lock, "CapsLock_ON.png", "CapsLock_OFF.png"},
      {XK_Scroll_Lock, "ScrollLock_ON.png", "ScrollLock_OFF.png"},
      {XK_Scroll_Lock, "ScrollLock_ON.png", "ScrollLock_OFF.png"},
  };
  for (const auto& key : keys) {
    const KeyCode code = KeyCodeOf(key.key);
    if (code == 0) {
      *error = std::string("the keymap has no key for ") + XKeysymToString(key.key);
      return false;
    }
    std::vector<std::string> files{key.file};
    if (key.offFile != nullptr) files.emplace_back(key.offFile);
    step(files, [&] {
      PressAndRelease(code);
      return true;
    });
  }
  std::string missing;
  for (const auto& event : firmware) missing += shown.count(event.file) ? "" : std::string(" \"") + event.file + "\"";
  for (const auto& key : keys) {
    for (const char* file : {key.file, key.offFile}) {
      if (file != nullptr && !shown.count(file) && missing.find(file) == std::string::npos) {
        missing += std::string(" \"") + file + "\"";
      }
    }
  }
  if (!missing.empty()) *error = "pictures that did not show:" + missing + "; the agent's log:\n" + g_system->AgentLog();
  return missing.empty();
}

// The pixels of every picture of the agent but the one that the bare window holds itself, decoded as JUCE
// keeps them (ARGB, 4 bytes a pixel), each a block of whole pages of its own, in KiB.
long DecodedPicturesKib(const std::string& bareWindowPicture) {
  const long page = sysconf(_SC_PAGESIZE);
  long bytes = 0;
  for (const auto& picture : qmz::kOSDPictures) {
    if (picture.file == bareWindowPicture) continue;
    const juce::Image image = g_system->Picture(picture.file);
    const long pixels = static_cast<long>(image.getWidth()) * image.getHeight() * 4;
    bytes += (pixels + page - 1) / page * page;
  }
  return bytes / 1024;
}

// Wake-ups per second of each thread between two counts.
std::map<std::string, double> ThreadRates(const std::map<std::string, long>& before,
                                          const std::map<std::string, long>& after, double seconds) {
  std::map<std::string, double> rates;
  for (const auto& [thread, switches] : after) {
    const auto earlier = before.find(thread);
    rates[thread] = static_cast<double>(switches - (earlier != before.end() ? earlier->second : 0)) / seconds;
  }
  return rates;
}

// Peak resident sets, then voluntary context switches over the idle time, of the four processes; then the
// resident sets of the agent and the bare window once the image cache has let the pictures go (JUCE's
// cache drops a picture 5 s after its last use, looking every 2 s), at least kRestAfter after the last one.
constexpr auto kRestAfter = 8s;

bool MeasureFootprint(pid_t bareWindow, Clock::time_point lastPicture, Footprint* footprint, std::string* error) {
  const pid_t pids[] = {g_system->AgentPid(), g_system->ServicePid(), bareWindow, g_system->BareServerPid()};
  long* peaks[] = {&footprint->agentKib, &footprint->serviceKib, &footprint->bareWindowKib, &footprint->bareServerKib};
  double* wakeups[] = {&footprint->agentWakeups, &footprint->serviceWakeups, &footprint->bareWindowWakeups,
                       &footprint->bareServerWakeups};
  long before[4] = {};
  for (int i = 0; i < 4; ++i) {
    const auto peak = qmz::benchmarks::PeakResidentKib(pids[i]);
    const auto switches = qmz::benchmarks::VoluntaryContextSwitches(pids[i]);
    if (!peak || !switches) {
      *error = "a process ended before its footprint was read";
      return false;
    }
    *peaks[i] = *peak;
    before[i] = *switches;
  }
  const auto agentThreads = qmz::benchmarks::VoluntarySwitchesByThread(pids[0]);
  const auto windowThreads = qmz::benchmarks::VoluntarySwitchesByThread(bareWindow);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_options.idleSeconds));  // the span measured
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < 4; ++i) {
    const auto switches = qmz::benchmarks::VoluntaryContextSwitches(pids[i]);
    if (!switches) {
      *error = "a process ended while idle";
      return false;
    }
    *wakeups[i] = static_cast<double>(*switches - before[i]) / seconds;
  }
  footprint->agentThreads = ThreadRates(agentThreads, qmz::benchmarks::VoluntarySwitchesByThread(pids[0]), seconds);
  footprint->bareWindowThreads =
      ThreadRates(windowThreads, qmz::benchmarks::VoluntarySwitchesByThread(bareWindow), seconds);
  std::this_thread::sleep_until(lastPicture + kRestAfter);
  const auto agentRest = qmz::benchmarks::ResidentKib(pids[0]);
  const auto windowRest = qmz::benchmarks::ResidentKib(bareWindow);
  if (!agentRest || !windowRest) {
    *error = "a process ended before its resident set at rest was read";
    return false;
  }
  footprint->agentRestKib = *agentRest;
  footprint->bareWindowRestKib = *windowRest;
  return true;
}

void BM_Footprint(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string error;
    if (!ShowAllPictures(&error)) return Fail(state, error);
    const auto lastPicture = Clock::now();
    // The bare JUCE window shows one picture at the OSD window's size, above where the agent draws.
    const std::string file = "fan_max.png";
    const juce::Image picture = g_system->Picture(file);
    const juce::Rectangle<int> bounds = g_system->OsdBounds().withY(50);
    agente2e::TempFolder temp("pivalo-bench-window");
    qmz::testing::ChildProcess window(
        {BARE_JUCE_WINDOW_PATH, g_system->PictureFile(file).string(), std::to_string(bounds.getX()),
         std::to_string(bounds.getY()), std::to_string(bounds.getWidth()), std::to_string(bounds.getHeight())},
        {"TMPDIR=" + temp.Path().string(), "HOME=" + temp.Path().string()});
    PictureProbe windowProbe(g_system->XDisplay(), picture, SystemUnderTest::PictureOrigin(picture, bounds));
    if (!window.Started() || !WaitUntilShown(windowProbe, 10s)) return Fail(state, "the bare JUCE window did not show");
    // The bare server pushes as many frames as the service has broadcast for the pictures.
    for (int i = 0; i < 23; ++i) {
      if (!g_system->PushBare("frame " + std::to_string(i)) || !g_system->BareClient().NextFrame(3s)) {
        return Fail(state, "the bare server's frames did not arrive");
      }
    }
    // Idle: the agent's last picture has faded out.
    auto last = OsdProbe("ScrollLock_OFF.png");
    auto lastOn = OsdProbe("ScrollLock_ON.png");
    if (!WaitUntilGone(*last, 5s) || !WaitUntilGone(*lastOn, 5s)) return Fail(state, "the agent's picture stayed");
    Footprint footprint;
    const bool measured = MeasureFootprint(window.Pid(), lastPicture, &footprint, &error);
    footprint.picturesKib = DecodedPicturesKib(file);
    window.Signal(SIGINT);
    if (!measured) return Fail(state, error);
    g_footprint = footprint;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["agent_peak_MiB"] = footprint.agentKib / 1024.0;
    state.counters["service_peak_MiB"] = footprint.serviceKib / 1024.0;
    state.counters["bare_window_peak_MiB"] = footprint.bareWindowKib / 1024.0;
    state.counters["bare_server_peak_MiB"] = footprint.bareServerKib / 1024.0;
    state.counters["agent_rest_MiB"] = footprint.agentRestKib / 1024.0;
    state.counters["bare_window_rest_MiB"] = footprint.bareWindowRestKib / 1024.0;
    state.counters["agent_wakeups_s"] = footprint.agentWakeups;
    state.counters["service_wakeups_s"] = footprint.serviceWakeups;
    state.counters["bare_window_wakeups_s"] = footprint.bareWindowWakeups;
    state.counters["bare_server_wakeups_s"] = footprint.bareServerWakeups;
  }
  qmz::benchmarks::DropArrivedFrames(g_system->ServiceClient());
}

std::string Cell(double value, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof(text), *unit != 0 ? "%.2f %s" : "%.2f", value, unit);
  return text;
}

void PrintRow(const std::string& measure, const std::string& system, const std::string& bare, const std::string& ratio) {
  std::printf("%-52s %12s %12s %7s\n", measure.c_str(), system.c_str(), bare.c_str(), ratio.c_str());
}

void PrintRatioRow(const std::string& measure, std::optional<double> system, std::optional<double> bare, const char* unit) {
  std::string ratio = "-";
  if (system && bare && *bare > 0) ratio = Cell(*system / *bare, "");
  PrintRow(measure, system ? Cell(*system, unit) : "-", bare ? Cell(*bare, unit) : "-", ratio);
}

std::optional<double> Sample(const std::string& measure, double fraction) {
  const auto found = g_samples.find(measure);
  if (found == g_samples.end()) return std::nullopt;
  return Percentile(found->second, fraction);
}

// In microseconds: the hook calls' times are far below a millisecond.
using HookSpan = double (qmz::benchmarks::HookCall::*)() const;

std::optional<double> HookPercentile(const std::vector<qmz::benchmarks::HookCall>& calls, double fraction,
                                     HookSpan span = &qmz::benchmarks::HookCall::InProcedureMs) {
  if (calls.empty()) return std::nullopt;
  std::vector<double> samples;
  for (const auto& call : calls) samples.push_back((call.*span)() * 1000);
  return Percentile(samples, fraction);
}

void PrintHookRows() {
  const auto firstShows = qmz::benchmarks::FirstShows(g_agentHookCalls);
  PrintRatioRow("key in the agent's hook, median (hook doing nothing)", HookPercentile(g_agentHookCalls, 0.5),
                HookPercentile(g_bareHookCalls, 0.5), "us");
  PrintRatioRow("key in the agent's hook, p99 (hook doing nothing)", HookPercentile(g_agentHookCalls, 0.99),
                HookPercentile(g_bareHookCalls, 0.99), "us");
  PrintRatioRow("key in the agent's hook, first show of a picture, max", HookPercentile(firstShows, 1.0),
                HookPercentile(g_bareHookCalls, 1.0), "us");
  const HookSpan waited = &qmz::benchmarks::HookCall::WaitedMs;
  for (const auto& [label, fraction] :
       std::vector<std::pair<const char*, double>>{{"median", 0.5}, {"p99", 0.99}, {"max", 1.0}}) {
    PrintRatioRow(std::string("key's wait for the agent's hook, ") + label + " (the bare hook's)",
                  HookPercentile(g_agentHookCalls, fraction, waited),
                  HookPercentile(g_bareHookCalls, fraction, waited), "us");
  }
  std::printf("(the hook rows: %zu key events, %zu first shows of a key picture; the bare hook's maximum beside"
              " the first shows)\n",
              g_agentHookCalls.size(), firstShows.size());
}

void PrintSummary() {
  std::printf("\nLatency and footprint, %d events a latency (%d pushes of each server), %.1f s idle, %zu CPU hogs; the"
              " ratio is Pivalo / bare\n",
              g_options.events, kPushesPerEvent * g_options.events, g_options.idleSeconds, g_hogs);
  PrintRow("measure (bare counterpart)", "Pivalo", "bare", "ratio");
  for (const auto& [measure, label] : std::vector<std::pair<std::string, std::string>>{
           {"firmware", "firmware event to pixels"},
           {"key", "Caps Lock key to pixels"},
           {"key from idle", "Caps Lock key to pixels from idle"}}) {
    PrintRatioRow(label + ", median (bare X window)", Sample(measure, 0.5), Sample("floor", 0.5), "ms");
    PrintRatioRow(label + ", p99 (bare X window)", Sample(measure, 0.99), Sample("floor", 0.99), "ms");
  }
  PrintRatioRow("firmware delivery by the stand-in, median", Sample("firmware delivery", 0.5), std::nullopt, "ms");
  PrintRatioRow("firmware delivery by the stand-in, p99", Sample("firmware delivery", 0.99), std::nullopt, "ms");
  PrintRatioRow("service push one way, median (bare server)", Sample("push", 0.5), Sample("bare push", 0.5), "ms");
  PrintRatioRow("service push one way, p99 (bare server)", Sample("push", 0.99), Sample("bare push", 0.99), "ms");
  const std::string many = std::to_string(kManyClients);
  PrintRatioRow("service push to " + many + " clients, median (bare server)", Sample("many: push", 0.5),
                Sample("many: bare push", 0.5), "ms");
  PrintRatioRow("service push to " + many + " clients, p99 (bare server)", Sample("many: push", 0.99),
                Sample("many: bare push", 0.99), "ms");
  std::optional<Footprint> f = g_footprint;
  auto mib = [&](long Footprint::*field) { return f ? std::optional<double>((*f).*field / 1024.0) : std::nullopt; };
  auto rate = [&](double Footprint::*field) { return f ? std::optional<double>((*f).*field) : std::nullopt; };
  PrintRatioRow("agent peak RSS (bare JUCE window)", mib(&Footprint::agentKib), mib(&Footprint::bareWindowKib), "MiB");
  // The floor: the bare window (which holds one picture) and the other pictures as the image cache holds
  // them; the last column is the excess.
  if (f) {
    const double floor = (f->bareWindowKib + f->picturesKib) / 1024.0;
    char excess[16];
    std::snprintf(excess, sizeof(excess), "%+.2f", f->agentKib / 1024.0 - floor);
    PrintRow("agent peak RSS (bare JUCE window + decoded pictures)", Cell(f->agentKib / 1024.0, "MiB"),
             Cell(floor, "MiB"), excess);
  } else {
    PrintRow("agent peak RSS (bare JUCE window + decoded pictures)", "-", "-", "-");
  }
  PrintRatioRow("agent RSS at rest (bare JUCE window)", mib(&Footprint::agentRestKib),
                mib(&Footprint::bareWindowRestKib), "MiB");
  PrintRatioRow("service peak RSS (bare TLS server)", mib(&Footprint::serviceKib), mib(&Footprint::bareServerKib), "MiB");
  PrintRatioRow("agent idle wake-ups (bare JUCE window)", rate(&Footprint::agentWakeups),
                rate(&Footprint::bareWindowWakeups), "/s");
  PrintRatioRow("service idle wake-ups (bare TLS server)", rate(&Footprint::serviceWakeups),
                rate(&Footprint::bareServerWakeups), "/s");
  PrintHookRows();
  std::printf("(a ratio of - : a value is missing, or the bare value is 0; + : the excess over the floor)\n");
  if (f) {
    const std::vector<std::pair<const char*, const std::map<std::string, double>*>> processes{
        {"agent", &f->agentThreads}, {"bare JUCE window", &f->bareWindowThreads}};
    for (const auto& [process, threads] : processes) {
      std::printf("\nIdle wake-ups of the %s by thread, per second\n", process);
      for (const auto& [thread, perSecond] : *threads) std::printf("%-52s %12.1f\n", thread.c_str(), perSecond);
    }
  }
  for (const auto& [measure, label] : std::vector<std::pair<std::string, std::string>>{
           {"firmware", "firmware event"}, {"key", "Caps Lock key"}, {"key from idle", "Caps Lock key from idle"}}) {
    const auto road = g_roads.find(measure);
    if (road == g_roads.end()) continue;
    std::printf("\nRoad of a picture after a %s, ms since the event (read between the looks at the screen)\n",
                label.c_str());
    std::printf("%-52s %12s %12s %7s\n", "step", "median", "p99", "seen");
    for (const auto& [step, samples] : road->second) {
      std::printf("%-52s %12.2f %12.2f %7zu\n", step.c_str(), Percentile(samples, 0.5), Percentile(samples, 0.99),
                  samples.size());
    }
  }
}

// Takes --events=N, --idle_seconds=S and --cpu_hogs out of the arguments; false when a value is not a
// positive number.
bool TakeOptions(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--events=", 0) == 0) {
      g_options.events = std::atoi(word.c_str() + 9);
      if (g_options.events <= 0) return false;
    } else if (word == "--cpu_hogs") {
      g_options.cpuHogs = true;
    } else if (word.rfind("--idle_seconds=", 0) == 0) {
      g_options.idleSeconds = std::atof(word.c_str() + 15);
      if (!(g_options.idleSeconds > 0)) return false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!TakeOptions(&argc, argv)) {
    std::fprintf(stderr, "--events=N and --idle_seconds=S take positive numbers\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "the benchmark needs an X display\n");
    return 1;
  }
  osdtest::IgnoreXErrors();
  juce::ScopedJuceInitialiser_GUI juce;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  int result = 0;
  // Where the stand-in writes the hook calls of the agent (started with this environment) and of the bare hook.
  agente2e::TempFolder hookTimes("pivalo-bench-hooks");
  g_agentHookTimes = hookTimes.Path() / "agent";
  const std::filesystem::path& agentHookTimes = g_agentHookTimes;
  const std::filesystem::path bareHookTimes = hookTimes.Path() / "bare";
  ::setenv("WINSTANDIN_HOOK_TIMES", agentHookTimes.c_str(), 1);
  {
    SystemUnderTest system;
    std::string error;
    if (!system.Start(&error)) {
      std::fprintf(stderr, "the system did not start: %s\n", error.c_str());
      result = 1;
    } else {
      ::unsetenv("WINSTANDIN_HOOK_TIMES");
      qmz::testing::ChildProcess bareHook({BARE_HOOK_PATH}, {"WINSTANDIN_HOOK_TIMES=" + bareHookTimes.string()}, true);
      if (bareHook.ReadLine(10s) != std::optional<std::string>("ready")) {
        std::fprintf(stderr, "the bare hook did not start\n");
        g_failed = true;
      }
      g_system = &system;
      std::optional<qmz::benchmarks::CpuHogs> hogs;
      if (g_options.cpuHogs) hogs.emplace();
      g_hogs = hogs ? hogs->Count() : 0;
      const int events = g_options.events;
      for (const auto& [name, function] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
               {"BareXWindowToPixels", BM_BareXWindowToPixels},
               {"FirmwareEventToPixels", BM_FirmwareEventToPixels},
               {"KeyToPixels", BM_KeyToPixels}}) {
        benchmark::RegisterBenchmark(name, function)->Iterations(events)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
      // Each from idle waits out a picture's two seconds.
      benchmark::RegisterBenchmark("KeyToPixelsFromIdle", BM_KeyToPixelsFromIdle)
          ->Iterations(std::max(3, events / 20))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("Footprint", BM_Footprint)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
      // Last: the agent, stopped while the servers push, resumes with every pushed frame still to work off.
      for (const auto& [name, function] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
               {"PushOneWay", BM_PushOneWay}, {"PushToManyClients", BM_PushToManyClients}}) {
        benchmark::RegisterBenchmark(name, function)
            ->Iterations(kPushesPerEvent * events)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RunSpecifiedBenchmarks();
      bareHook.Signal(SIGINT);
      g_agentHookCalls = qmz::benchmarks::ReadHookCalls(agentHookTimes);
      g_bareHookCalls = qmz::benchmarks::ReadHookCalls(bareHookTimes);
      if (g_agentHookCalls.empty() || g_bareHookCalls.empty()) {
        std::fprintf(stderr, "the stand-in wrote no hook calls of the %s\n", g_agentHookCalls.empty() ? "agent" : "bare hook");
        g_failed = true;
      }
      hogs.reset();
      PrintSummary();
      g_system = nullptr;
      if (g_failed) result = 1;
    }
  }
  benchmark::Shutdown();
  CoUninitialize();
  return result;
}

#include "osd_road.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>

namespace qmz::benchmarks {

namespace {

constexpr const char *kShowOSD = "ShowOSD hides the window";
constexpr const char *kCreated = "window made (from idle)";
constexpr const char *kShape = "picture's input shape";
constexpr const char *kMap = "map";
constexpr const char *kPaint = "first damage after the map";
constexpr const char *kPixels = "pixels on the screen";
constexpr const char *kOrder[] = {OsdRoad::kListener,
                                  OsdRoad::kFrame,
                                  OsdRoad::kKeyRead,
                                  OsdRoad::kHookEntered,
                                  OsdRoad::kHookReturned,
                                  kShowOSD,
                                  kCreated,
                                  kShape,
                                  kMap,
                                  kPaint,
                                  kPixels};

unsigned long WindowPid(Display *display, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char *data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(display, window,
                         XInternAtom(display, "_NET_WM_PID", False), 0, 1,
                         False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = *reinterpret_cast<unsigned long *>(data);
  }
  if (data != nullptr)
    XFree(data);
  return pid;
}

} // namespace

unsigned long AgentWindow(Display *display, pid_t agent,
                          juce::Rectangle<int> bounds) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent,
                  &children, &count))
    return 0;
  ::Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes))
      continue;
    if (juce::Rectangle<int>(attributes.x, attributes.y, attributes.width,
                             attributes.height) == bounds &&
        WindowPid(display, children[i]) == static_cast<unsigned long>(agent)) {
      found = children[i];
    }
  }
  if (children != nullptr)
    XFree(children);
  return found;
}

OsdRoad::OsdRoad(pid_t agent, juce::Rectangle<int> bounds)
    : m_display(XOpenDisplay(nullptr)), m_agent(agent) {
  int error = 0;
  if (m_display == nullptr ||
      !XShapeQueryExtension(m_display, &m_shapeEvent, &error) ||
      !XDamageQueryExtension(m_display, &m_damageEvent, &error)) {
    return;
  }
  m_opacity = XInternAtom(m_display, "_NET_WM_WINDOW_OPACITY", False);
  // The creation of a new top-level window.
  XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
  if (const auto window = AgentWindow(m_display, agent, bounds))
    Watch(window);
  XSync(m_display, False);
}

OsdRoad::~OsdRoad() {
  if (m_display == nullptr)
    return;
  if (m_damage != 0)
    XDamageDestroy(m_display, m_damage);
  XCloseDisplay(m_display);
}

void OsdRoad::Watch(unsigned long window) {
  m_window = window;
  XSelectInput(m_display, m_window, PropertyChangeMask | StructureNotifyMask);
  XShapeSelectInput(m_display, m_window, ShapeNotifyMask);
  m_damage = XDamageCreate(m_display, m_window, XDamageReportRawRectangles);
}

void OsdRoad::Begin(Clock::time_point start) {
  Poll();
  m_marks.clear();
  m_start = start;
}

void OsdRoad::Stamp(const std::string &step) {
  m_marks.emplace(step, Clock::now());
}

void OsdRoad::Poll() {
  if (m_display == nullptr)
    return;
  while (XPending(m_display) > 0) {
    XEvent event{};
    XNextEvent(m_display, &event);
    if (event.type == CreateNotify && m_window == 0) {
      // JUCE names its process on the window a few requests after making it.
      const auto pid = WindowPid(m_display, event.xcreatewindow.window);
      if (pid == 0 || pid == static_cast<unsigned long>(m_agent)) {
        Watch(event.xcreatewindow.window);
        Stamp(kCreated);
      }
    } else if (event.type == DestroyNotify &&
               event.xdestroywindow.window == m_window) {
      // The server destroys the window's damage object with it.
      m_window = 0;
      m_damage = 0;
    } else if (event.type == PropertyNotify &&
               event.xproperty.atom == m_opacity &&
               event.xproperty.state == PropertyNewValue) {
      Stamp(kShowOSD);
    } else if (event.type == m_shapeEvent + ShapeNotify &&
               reinterpret_cast<XShapeEvent *>(&event)->window == m_window &&
               reinterpret_cast<XShapeEvent *>(&event)->kind == ShapeInput) {
      Stamp(kShape);
    } else if (event.type == MapNotify && event.xmap.window == m_window) {
      Stamp(kMap);
    } else if (event.type == m_damageEvent + XDamageNotify &&
               reinterpret_cast<XDamageNotifyEvent *>(&event)->drawable ==
                   m_window &&
               m_marks.count(kMap) != 0) {
      Stamp(kPaint);
    }
  }
}

void OsdRoad::Mark(const char *step, Clock::time_point at) {
  m_marks.emplace(step, at);
}

void OsdRoad::End(Clock::time_point shown) {
  Poll();
  m_marks.emplace(kPixels, shown);
  for (const auto &[step, at] : m_marks) {
    m_samples[step].push_back(
        std::chrono::duration<double, std::milli>(at - m_start).count());
  }
  m_marks.clear();
}

std::vector<std::pair<std::string, std::vector<double>>>
OsdRoad::Steps() const {
  std::vector<std::pair<std::string, std::vector<double>>> steps;
  for (const char *step : kOrder) {
    const auto found = m_samples.find(step);
    if (found != m_samples.end())
      steps.emplace_back(step, found->second);
  }
  return steps;
}

} // namespace qmz::benchmarks

// Connections of the stand-in to the X display of the session ($DISPLAY).
#pragma once

typedef struct _XDisplay Display;

namespace winstandin::user32 {

// A new connection to $DISPLAY, null when there is none. Xlib is made thread-safe before the first one.
Display* OpenDisplay();

}  // namespace winstandin::user32

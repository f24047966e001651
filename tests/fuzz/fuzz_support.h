// What every fuzz target sets up once: a machine directory of its own and a log that writes nothing.
#pragma once

namespace qmz::fuzzing {

// Points the stand-in at a fresh machine directory (removed at exit) and makes every logger write
// nowhere, at the highest verbose level, so that every log line is still built.
void SetUpProcess();

}  // namespace qmz::fuzzing

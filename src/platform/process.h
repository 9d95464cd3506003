// Settings of the whole process, made once at start-up.
#pragma once

namespace kelto::platform {

// Keeps the process's memory, which holds tokens while a command runs, out of core dumps: no core file
// is written and (on Linux) no other process of the user may read its memory. Call first thing in
// main. Returns false when a setting could not be made; the run goes on either way.
bool disableCoreDumps();

}  // namespace kelto::platform

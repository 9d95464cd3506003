// Settings of the whole process, made once at start-up, and what the process learns about its system.
#pragma once

#include <string>
#include <string_view>

namespace kelto::platform {

// Keeps the process's memory, which holds tokens while a command runs, out of core dumps: no core file
// is written and (on Linux) no other process of the user may read its memory; on Windows crash reports
// leave the heap out. Call first thing in main. Returns false when a setting could not be made; the run
// goes on either way.
bool disableCoreDumps();

// The lower-case name of the operating system the program is built for ("linux", "windows").
std::string_view osName();

// An environment variable's value as UTF-8; "" when it is unset.
std::string environmentVariable(std::string_view name);

}  // namespace kelto::platform

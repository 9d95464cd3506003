// The program's entry point. The system's own (main, or wmain on Windows, where only the wide-character
// form carries every argument intact) lives in this layer and calls programMain; the program defines it.
#pragma once

#include <string>
#include <vector>

namespace kelto {

// Runs the program with its command-line arguments as UTF-8, its own name left out; returns the exit
// status.
int programMain(std::vector<std::string> args);

}  // namespace kelto

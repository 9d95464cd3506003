// The wide-character entry (linked with -municode): narrow arguments would arrive in the ANSI code page,
// losing every character outside it.
#include "platform/entry.h"
#include "platform/windows_support.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kelto::platform::windows::narrow(argv[i]));
  return kelto::programMain(std::move(args));
}

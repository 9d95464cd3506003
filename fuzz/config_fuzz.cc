// The user's configuration file, read from disk as kelto reads it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    char dir[] = "/tmp/kelto-config-fuzz-XXXXXX";
    kelto::fuzz::check(::mkdtemp(dir) != nullptr);
    return std::string(dir) + "/config.json";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  kelto::fuzz::check(f != nullptr);
  kelto::fuzz::check(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
  const auto noEnvironment = [](std::string_view) { return std::string(); };
  auto cfg = kelto::config::Load(path, {}, noEnvironment);
  if (cfg) {
    // What the reader accepts holds only addresses the rest of the program may use.
    for (const std::string* url : {&cfg->apiUrl, &cfg->corvaneUrl}) {
      kelto::fuzz::check(url->empty() || kelto::config::ValidBaseURL(*url));
    }
  }
  return 0;
}

// The command table. Each group declares itself in its own file (auth.cc, models.cc, …); a new group
// adds its name to the two lines below.
#include <algorithm>
#include <array>

#include "command/group.h"

namespace kelto::command {

extern const Group authGroup, modelsGroup, assetsGroup, quotesGroup, tasksGroup, voicesGroup;

namespace {

// Addresses only, so the table is ready before main() runs and costs no start-up work.
constexpr std::array kGroups = {&authGroup,   &modelsGroup, &assetsGroup,
                                &quotesGroup, &tasksGroup,  &voicesGroup};

}  // namespace

std::span<const Group* const> groups() {
  return kGroups;
}

const Group* findGroup(std::string_view name) {
  auto it = std::find_if(kGroups.begin(), kGroups.end(), [&](const Group* g) { return g->name == name; });
  return it == kGroups.end() ? nullptr : *it;
}

bool commandValueOption(std::string_view name) {
  for (const Group* g : kGroups) {
    for (const Subcommand& s : g->subcommands) {
      if (const Option* o = s.option(name); o != nullptr && o->takesValue()) return true;
    }
  }
  return false;
}

}  // namespace kelto::command

// The writer: compact or indented JSON text of a value, with the escaping every output of the program
// shares.
#pragma once

#include <string>
#include <string_view>

#include "json/document.h"

namespace kelto::json {

struct WriteOptions {
  bool indent = false;       // two-space indentation, one member or element per line, ": " after names
  bool sortMembers = false;  // objects written in ascending byte order of names (maps)
};

// Writes the value. Strings escape <, >, & and U+2028/U+2029 and replace invalid UTF-8 by U+FFFD;
// numbers are written as their literal text.
std::string write(const Value& v, WriteOptions options = {});

// Appends the JSON string literal for `s` to `out` with the same escaping rules.
void appendQuoted(std::string& out, std::string_view s);

// Re-serialises a double the way numbers decoded into a generic value are printed: the shortest text
// that reads back to the same double, plain for 1e-6 <= |x| < 1e21, else with an exponent (1e+21,
// 1e-7). NaN and infinities have no JSON form and give "null".
std::string formatDouble(double d);

}  // namespace kelto::json

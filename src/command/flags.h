// The option reader of the group commands: "--name value" or "--name=value", each name declared in
// advance. Reading stops at the first argument that is not an option; "--" alone ends the options.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::command {

class Flags {
 public:
  // An option with one value; a later occurrence replaces an earlier one.
  void value(std::string name, std::string* target);
  // An option that may be repeated; each occurrence appends its value, in order.
  void repeated(std::string name, std::vector<std::string>* target);

  // Reads the options at the front of `args` and returns the arguments left after them. nullopt for
  // an undeclared or malformed option, or a value option with no value after it. The value of
  // "--name" is the next argument, whatever it is.
  std::optional<std::vector<std::string>> parse(std::span<const std::string> args);

  // Whether the option occurred in the last parse.
  bool given(std::string_view name) const;
  // How many different declared options occurred in the last parse.
  std::size_t givenCount() const;

 private:
  struct Option {
    std::string name;
    std::string* one = nullptr;
    std::vector<std::string>* many = nullptr;
    bool seen = false;
  };
  Option* find(std::string_view name);

  std::vector<Option> options_;
};

// A duration as one or more decimal numbers, each with a unit (ns, us, µs, ms, s, m, h), optionally
// signed, such as "90s", "1.5h" or "1h30m"; "0" alone is zero. nullopt for anything else or when
// the value does not fit in 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A decimal integer with an optional sign that fits in an int.
std::optional<int> parseInt(std::string_view text);

}  // namespace kelto::command

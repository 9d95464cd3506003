// The shell completion scripts and the manual page, made from the command table and the help text so
// that neither can drift from what the program reads. The build writes them with `kelto-reference`;
// kelto itself never links this.
#pragma once

#include <string>
#include <string_view>

namespace kelto::command {

// A bash script that registers completion for `kelto`: the groups, each group's subcommands, each
// subcommand's options and the global options. The value of an option that takes a file (Value::File,
// JsonFile, Json, Output) completes as a file name, after an "@" too; other values complete as nothing.
std::string bashCompletion();

// The same for zsh: the body of the autoloaded function `_kelto`, headed by its #compdef line.
std::string zshCompletion();

// The manual page kelto(1) in man(7) markup: the help text's summary, commands, global options and
// notes, and a synopsis of every declared subcommand with its options and positional arguments.
std::string manPage(std::string_view version);

}  // namespace kelto::command

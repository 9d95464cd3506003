// Structural checks made on the text itself, before or instead of parsing: repeated member names
// (byte for byte or without regard to case) and nesting depth.
#pragma once

#include <string_view>

#include "json/tokenizer.h"

namespace kelto::json {

// One JSON object in which no object, at any depth, names a member twice (names compared byte for
// byte); every value at depth 32 or less; only white space after it.
bool uniqueObject(std::string_view text);

// The walker behind uniqueObject: checks the value starting with `first` at `depth`.
bool jsonValue(Tokenizer& reader, const Token& first, int depth);

// One JSON value in which no object names a member twice when names are lower-cased, and no value
// lies deeper than `maxDepth` containers; only white space after it.
bool unambiguous(std::string_view text, int maxDepth = 16);

}  // namespace kelto::json

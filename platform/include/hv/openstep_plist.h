// Old-style (OpenStep) property-list text: what the desktop's `defaults read` prints for
// a value, and what the property-list parser accepts in that form.
#pragma once

#include <string>
#include <string_view>

#include "hv/error.h"
#include "hv/value.h"

namespace hv::openstep {

// A string as it appears inside old-style text: bare when it is a plain word
// (letters, digits and _ . $ / : -), else between double quotes with \ " and
// control characters escaped.
std::string quoted(std::string_view text);

// The value as `defaults read` prints it: a string bare, a boolean 1 or 0, a number
// in its shortest form; arrays and dictionaries over several lines, indented by four
// blanks per level, strings inside them quoted as above.
std::string format(const Value& value);

// Parses old-style text: dictionaries, arrays, quoted and bare strings, <hex> data.
// Every scalar comes back as a string, as the desktop's parser gives it. Nesting is
// bounded; text after the value (other than blanks and comments) is an error.
Result<Value> parse(std::string_view text);

}  // namespace hv::openstep

// Query texts of a dictionary, pairs in the dictionary's order. The first two make
// the signed request format the service checks, so their escaping is fixed: the
// service recomputes the signature over the raw query text.
#pragma once

#include <string>
#include <string_view>

#include "hv/value.h"

namespace dictext {

// key=value pairs joined by "&". Keys and values (a number as its description, so
// true gives "1") are encoded byte by byte over UTF-8: letters, digits and "-._~%&="
// are copied, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string parameterStringForFileSync(const hv::Dictionary& dictionary);

// parameterStringForFileSync escaped once more: only letters, digits and "-._~" stay,
// so "&" -> "%26", "=" -> "%3D", "%" -> "%25", "+" -> "%2B". The signed text.
std::string urlEncodedString(const hv::Dictionary& dictionary);
// The same escaping applied to an already built query text.
std::string urlEncodedQueryText(std::string_view query);

// key=value pairs joined by "&", each escaped with the legacy URL escaping that leaves
// every character that may stand in a URL ("&", "=", "+" and "/" among them).
std::string parameterString(const hv::Dictionary& dictionary);

// The text a value stands for in a query: strings as they are, numbers as their
// description; other values by their description too.
std::string queryText(const hv::Value& value);

// One value of a form body: letters, digits, "-", "." , "_" and "/" stay, everything
// else (also "~", "+", "=" and space) becomes "%XX".
std::string formValueEncode(std::string_view value);

}  // namespace dictext

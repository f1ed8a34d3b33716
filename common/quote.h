// Go's %q and %v text forms, shared by every module that reproduces Go-formatted messages.
#pragma once

#include <string>
#include <string_view>

namespace common {

// strconv.Quote: a double-quoted string with \a \b \f \n \r \t \v \\ \" escapes, other
// non-printable characters as \x.., \u.... or \U........, and each invalid UTF-8 byte as \x...
std::string GoQuote(std::string_view s);

}  // namespace common

// The two-character backslash escapes of string literals, shared by the writers that quote text
// in Go's %q form, as JSON and as the host's debug form. Every one of these forms writes \" \\ \n
// \r and \t the same way; each also has some of \a \b \f \v and \0 (for NUL), and spells the
// characters it has no short escape for in its own way, which stays with the writer.
//
// Pure function; usable from any thread.
#pragma once

#include <string_view>

namespace common {

// The short escape of `c`: \" \\ \n \r \t always, and those of \a \b \f \v \0 whose letter is in
// `also` ("abfv" for Go, "bf" for JSON, "0" for the debug form). Empty when `c` has none.
std::string_view ShortEscape(char32_t c, std::string_view also);

}  // namespace common

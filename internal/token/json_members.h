// Reads the string members of one JSON object the way both the connector token and the edge's
// route answer are read: member names match without regard to letter case (Unicode simple
// folding, so U+017F matches "s" and U+212A matches "k"), other members are skipped whatever
// they hold, the last of duplicate members wins, null leaves a member as it is, and a value of
// another type fails the read. A document that is null reads as an empty object.
//
// The parser keeps its nesting on the heap, so deeply nested input cannot exhaust the stack.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace token {

struct StringMember {
  std::string_view name;  // ASCII
  std::string* value;
};

// On failure the error text says what was wrong (syntax or type), without quoting the input.
common::Result<void> ReadStringMembers(std::string_view json,
                                       std::initializer_list<StringMember> members);

}  // namespace token

// "host:port" texts with the rules of Go's net.SplitHostPort and net.JoinHostPort: the port is
// what follows the last colon, and a host that contains a colon (an IPv6 literal) stands in
// square brackets. Neither function checks that the host or the port is well formed.
//
// Pure functions; usable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty
};

// Splits `hostport` with the checks and error texts of Go's net.SplitHostPort:
// "address X: missing port in address", "address X: too many colons in address",
// "address X: missing ']' in address", "address X: unexpected '[' in address" (likewise ']').
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace common

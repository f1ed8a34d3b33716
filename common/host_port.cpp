/*
 * Cuts an address at its last colon and puts such addresses together again. The splitter settles
 * where the host ends, by bracket or by colon, then searches the remainder for stray brackets, and
 * copies the parts only after these checks pass. Its result therefore owns its text and does not
 * depend on the caller's buffer.
 */
#include "common/host_port.h"

namespace common {

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [hostport](std::string_view why) {
    return Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  // A colon was found above, so the text is not empty and index 0 exists.
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last colon.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // In "[::1]:1:2" the bracket closes at 4 but the last colon is at 7; the ':' at 5 tells a
    // surplus colon from other text.
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // Both searches below start past the matched pair, so it is not reported as stray.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace common

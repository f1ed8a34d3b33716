// The zorvel-farhop process: hands the real arguments, environment and standard streams to
// shim::Main and exits with its code.
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/shim/cli.h"

// GnuTLS is in the process only because Debian's libcurl links it for protocols the connector
// never speaks (RTMP, LDAP); its implicit start-up loads the PKCS #11 modules and costs about
// 1 MB of resident memory. This hook of GnuTLS's turns that off; the libraries that do use
// GnuTLS call gnutls_global_init themselves first.
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Everything busy runs on the one network thread; the few helper threads (route requests,
  // name lookups) allocate little and rarely, so one heap serves all without contention and
  // saves the memory a heap per thread keeps.
  mallopt(M_ARENA_MAX, 1);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  shim::FdWriter out(STDOUT_FILENO);
  shim::FdWriter err(STDERR_FILENO);
  return shim::Main(
      args,
      [](std::string_view name) {
        const char* v = std::getenv(std::string(name).c_str());
        return std::string(v != nullptr ? v : "");
      },
      out, err);
}

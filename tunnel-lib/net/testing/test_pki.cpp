/*
 * Makes two certificate authorities and signed leaf certificates by running the openssl command in
 * a fresh temporary folder, and sets the environment variables that tell OpenSSL what to trust.
 * The constructor creates the folder first and both authorities next, because Issue signs with
 * their files. A command that fails throws with its output. Returned paths are usable only while
 * the TestPki lives, since its destructor deletes the folder.
 */
#include "tunnel-lib/net/testing/test_pki.h"

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace trllib::net::testing {

void RunOrDie(const std::string& command) {
  // popen captures standard output alone; merging stderr puts openssl's diagnostics into the
  // exception text.
  const std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
}

TestPki::TestPki() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/zf-pki-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_ = MakeCa("ca");
  other_ = MakeCa("other-ca");
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

KeyPair TestPki::MakeCa(const std::string& id) {
  KeyPair kp{dir_ + "/" + id + ".crt", dir_ + "/" + id + ".key"};
  RunOrDie(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj '/CN=zf test " +
      id +
      "' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      kp.key + " -out " + kp.cert);
  return kp;
}

KeyPair TestPki::Issue(const std::string& id, const std::vector<std::string>& names,
                       bool byOtherCa) {
  const KeyPair& issuer = byOtherCa ? other_ : ca_;
  KeyPair kp{dir_ + "/" + id + ".crt", dir_ + "/" + id + ".key"};
  std::string san;
  for (const std::string& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
  }
  const std::string ext = dir_ + "/" + id + ".ext";
  std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
                     << "extendedKeyUsage=serverAuth,clientAuth\n";
  const std::string csr = dir_ + "/" + id + ".csr";
  // The first name becomes the subject, so `names` must not be empty.
  RunOrDie("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" +
           names.front() + "' -keyout " + kp.key + " -out " + csr);
  RunOrDie("openssl x509 -req -days 2 -in " + csr + " -CA " + issuer.cert + " -CAkey " +
           issuer.key + " -set_serial " + std::to_string(std::rand() + 2) + " -extfile " + ext +
           " -out " + kp.cert);
  return kp;
}

void TestPki::TrustOnly(const std::string& file) {
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

std::string TestPki::TrustOnlyDir(const std::string& file) {
  const std::string dir = dir_ + "/trust-" + std::to_string(++dirs_);
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(file, dir + "/trusted.pem");
  // OpenSSL finds certificates in a directory by subject hash; rehash creates those links.
  RunOrDie("openssl rehash " + dir);
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  return dir;
}

}  // namespace trllib::net::testing

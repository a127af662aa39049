/*
 * Makes the tests' certificates with the openssl program, once per process, and hands out their
 * text. The first GetPki call runs a shell script in a temporary directory named after the process
 * id; later calls return the same object, and the directory goes at exit.
 */
#include "pki.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/file.hpp"

namespace ostraclient_test {

namespace fs = std::filesystem;

std::string Pki::Text(const std::string& name) const {
  auto text = base::ReadFile(Path(name));
  if (!text.ok()) throw std::runtime_error(text.error()->Error());
  return *text;
}

const Pki& GetPki() {
  static const Pki pki = [] {
    Pki p;
    p.dir = (fs::temp_directory_path() / ("ostraclient_test_pki_" + std::to_string(::getpid()))).string();
    fs::create_directories(p.dir);
    // mk takes name, issuer, subject and extension line, so an issuer's ca line must come before
    // it. rehash adds the hash-named links by which OpenSSL looks up a certificate directory.
    std::string script = "set -e; cd '" + p.dir + "'\n" + R"(
      q() { "$@" >/dev/null 2>&1; }
      ca() { q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.crt -days 2 -subj /CN=$1; }
      mk() { q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj "$3"
             printf "$4\n" > $1.ext
             q openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -out $1.crt -days 2 -extfile $1.ext; }
      ca ca
      ca other
      mk ostra ca /CN=localhost "subjectAltName=DNS:localhost"
      mk misnamed ca /CN=ostra.test "subjectAltName=DNS:ostra.test"
      mk stranger other /CN=localhost "subjectAltName=DNS:localhost"
      mk brel ca /CN=brel.test "basicConstraints=CA:FALSE"
      mk nocn ca /O=vorlin "basicConstraints=CA:FALSE"
      mkdir otherdir && cp other.crt otherdir/ && q openssl rehash otherdir
    )";
    // The quoted EOS keeps the outer shell from expanding $1 and "$@", which are meant for bash.
    if (std::system(("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"").c_str()) != 0) {
      throw std::runtime_error("cannot make test certificates");
    }
    // Never deleted, so the path is still valid when the exit handler runs.
    static const std::string* cleanup_dir = new std::string(p.dir);
    std::atexit([] { fs::remove_all(*cleanup_dir); });
    return p;
  }();
  return pki;
}


}  // namespace ostraclient_test

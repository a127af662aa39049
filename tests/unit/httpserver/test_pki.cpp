/*
 * Runs an openssl shell script on the first call of Get() and hands out the paths of the
 * certificates and keys it made. A function-local static holds the paths, so later calls reuse
 * them and concurrent first calls wait for one run. The process id in the directory name keeps
 * test binaries running side by side apart, and an exit handler removes the directory.
 */
#include "test_pki.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testpki {

const Files& Get() {
  static const Files files = [] {
    Files f;
    f.dir = (std::filesystem::temp_directory_path() / ("httpserver_test_pki_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(f.dir);
    std::string script = "set -e; cd '" + f.dir + "'\n" + R"(
      q() { "$@" >/dev/null 2>&1; }
      q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=ca
      q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other
      mk() { q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj /CN=$1
             printf "$3\n" > $1.ext
             q openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -out $1.crt -days 2 -extfile $1.ext; }
      mk server ca "subjectAltName=DNS:localhost,IP:127.0.0.1"
      mk client ca "extendedKeyUsage=clientAuth"
      mk stranger other "extendedKeyUsage=clientAuth"
    )";
    // The quoted EOS keeps the outer shell from expanding $1 and $@, which belong to the inner
    // bash. A throw leaves the static unset, so the next call tries again.
    if (std::system(("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"").c_str()) != 0) {
      throw std::runtime_error("cannot make test certificates");
    }
    f.ca_crt = f.dir + "/ca.crt";
    f.server_crt = f.dir + "/server.crt";
    f.server_key = f.dir + "/server.key";
    f.client_crt = f.dir + "/client.crt";
    f.client_key = f.dir + "/client.key";
    f.stranger_crt = f.dir + "/stranger.crt";
    f.stranger_key = f.dir + "/stranger.key";
    // Kept apart from `files`, which is destroyed before handlers registered later run.
    static const std::string* cleanup_dir = new std::string(f.dir);
    std::atexit([] { std::filesystem::remove_all(*cleanup_dir); });
    return f;
  }();
  return files;
}

}  // namespace testpki

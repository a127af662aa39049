/*
 * Gives the discovery tests their files, a port that refuses connections, and certificates. The
 * certificate helpers build on the others: they name files inside a ScratchDir, write the
 * extension file through it, and run the openssl command through RunToEnd on the test runtime. A
 * CA has to be made before the leaves it signs, and both of its files must still be there at that
 * moment. The returned paths are usable only while the ScratchDir lives.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "test_runtime.hpp"

namespace discovery_test {

runtime::ProcessResult RunToEnd(const runtime::ProcessSpec& job) { return testsupport::TestRuntime().RunProcess(job); }

ScratchDir::ScratchDir() {
  static std::atomic<int> seq{0};
  // The process id keeps parallel test binaries apart and the counter keeps apart the directories
  // of one binary, for example discovery_test_4711_0 and discovery_test_4711_1.
  path_ = std::filesystem::temp_directory_path() /
          ("discovery_test_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
  // An earlier process with the same id may have left a directory behind.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::Write(const std::string& name, const std::string& content, bool executable) const {
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a script can be run from it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  if (executable) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  return p.string();
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The port stays zero, which lets the system pick a free one; getsockname then reads back which
  // it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

void OpenSsl(const std::vector<std::string>& args) {
  runtime::ProcessSpec job;
  job.program = "openssl";
  job.args = args;
  job.output = runtime::ProcessSpec::kCombined;
  runtime::ProcessResult r = RunToEnd(job);
  // A fatal assertion leaves only this function. The callers carry on and return their paths even
  // when the files were not made.
  ASSERT_TRUE(r.ok()) << "openssl " << args.front() << ": " << r.out;
}

KeyPair MakeCa(const ScratchDir& dir, const std::string& name) {
  KeyPair ca{dir / (name + ".pem"), dir / (name + ".key")};
  OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca.key,
           "-out", ca.cert, "-subj", "/CN=" + name, "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

KeyPair MakeLeaf(const ScratchDir& dir, const KeyPair& ca, const std::string& file, const std::string& subject,
                 const std::vector<std::string>& dns_names) {
  KeyPair leaf{dir / (file + ".pem"), dir / (file + ".key")};
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  // Without names the extension is left out altogether, and the certificate names its host in the
  // subject only.
  if (!dns_names.empty()) {
    ext += "subjectAltName=";
    // {"a.test", "b.test"} becomes "subjectAltName=DNS:a.test,DNS:b.test".
    for (std::size_t i = 0; i < dns_names.size(); ++i) ext += (i ? ",DNS:" : "DNS:") + dns_names[i];
    ext += "\n";
  }
  std::string ext_file = dir.Write(file + ".ext", ext);
  std::string csr = dir / (file + ".csr");
  OpenSsl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", leaf.key,
           "-out", csr, "-subj", subject});
  // The extensions are given here, at signing, because the request does not carry them. A serial
  // number file is created for the CA if it has none yet.
  OpenSsl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-out", leaf.cert,
           "-days", "2", "-extfile", ext_file});
  return leaf;
}

}  // namespace discovery_test

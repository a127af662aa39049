// Throw-away certificates for in-process server tests, made once per test binary with the openssl
// command: a CA, a server certificate, a client certificate it issued, and one from a stranger CA.
#pragma once

#include <string>

namespace testpki {

struct Files {
  std::string dir;
  std::string ca_crt;
  std::string server_crt, server_key;
  std::string client_crt, client_key;
  std::string stranger_crt, stranger_key;  // issued by a CA the server does not trust
};

const Files& Get();

}  // namespace testpki

// The test PKI of the outbound client's tests, made once per binary in a temporary directory. CA "ca"
// issues OSTRA's certificate (for localhost), one for another name, the agent's own server
// certificate (brel.test) and one without a common name; CA "other" issues an OSTRA certificate
// nobody here trusts.
#pragma once

#include <string>

namespace ostraclient_test {

struct Pki {
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string Text(const std::string& name) const;  // throws when the file does not read
};

const Pki& GetPki();

}  // namespace ostraclient_test

// The client's TLS dialer: for every connection it reads the CA, certificate and key files afresh (so
// replaced files take effect at the next reconnection), trusts only the CA file's certificates,
// presents the key pair, and accepts only a server certificate valid for the host part of the
// dialled address. The TCP connection and the handshake are each bounded by the dial's time limit, so
// a server that accepts and never answers fails the dial instead of stalling the client.
#pragma once

#include <functional>
#include <string>

#include "zk/client.hpp"

namespace zk {

struct TlsFiles {
  std::string ca;    // PEM certificates: the only trust anchors
  std::string cert;  // PEM certificate chain, leaf first
  std::string key;   // PEM private key
};

// `files` is asked at every dial, so the choice of files may depend on what exists at that moment.
Dialer TlsDialer(std::function<TlsFiles()> files);

}  // namespace zk

// Start-up of the outbound client: the trust set from the certificate directory, the server's own
// certificate and key as the client certificate, and the server's name from that certificate.
// Both agents call InitClient once, before any task that talks to OSTRA starts.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "ostraclient/http_client.hpp"

namespace ostraclient {

// The one difference between the agents: hubward refuses an empty certificate directory.
enum class Program { Hubward, Statusward };

// Fixed locations; only tests point them elsewhere. The directory path ends in "/".
struct Paths {
  std::string cert_dir = "/etc/opt/vorlin/certs/";
  std::string server_cert = "/etc/ssl/servercerts/servercert.pem";
  std::string server_key = "/etc/ssl/servercerts/serverkey.pem";
};

// Builds and publishes agentHTTPClient and serverDNSName. On a key-pair error the client is still
// published (without a certificate) and the error returned: the caller stops the program.
base::Error InitClient(Program program, const Paths& paths = Paths{});

// The client published by the last InitClient; before any, one that trusts nothing. Never null.
std::shared_ptr<const AgentHttpClient> agentHTTPClient();

// The subject common name of the server certificate; empty when it has none or before InitClient.
std::string serverDNSName();

}  // namespace ostraclient

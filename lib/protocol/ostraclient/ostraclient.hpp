// Start-up of the outbound client: the trust set from the certificate directory, the server's own
// certificate and key as the client certificate, and the server's name from that certificate.
// Both agents call InitClient once, before any task that talks to OSTRA starts, into an Outbound their
// state owns and hands to whoever talks to OSTRA; the blocking form of its call is BlockingDo.
#pragma once

#include <functional>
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

// What the program's start-up made of the certificates. Set once, before the tasks that read it start.
struct Outbound {
  // Never null; before InitClient, one that trusts nothing.
  std::shared_ptr<const AgentHttpClient> client = std::make_shared<const AgentHttpClient>();
  // The subject common name of the server certificate; empty when it has none or before InitClient.
  std::string dns_name;
};

// Builds the client and the name into `out`. On a key-pair error the client is still set (without a
// certificate) and the error returned: the caller stops the program. Other errors leave the client
// as it was.
base::Error InitClient(Program program, Outbound& out, const Paths& paths = Paths{});

// The outbound call in the shape its callers take (method, URL, headers, body), blocking the calling
// thread: a transport failure is the error, an answer whose body broke off is a BodyReadError (its
// status and headers arrived: the request reached the peer), any other answer a reply whatever its
// status.
using Headers = AgentHttpClient::Headers;
using HttpDo = std::function<base::Result<HttpReply>(const std::string& method, const std::string& url,
                                                     const Headers& headers, const std::string& body)>;

// `client`'s Do on `rt`: its clock times the request and its stop ends it.
HttpDo BlockingDo(std::shared_ptr<const AgentHttpClient> client, runtime::Runtime& rt);

base::Error BodyReadError(std::string text);
bool IsBodyReadError(const base::Error& err);

}  // namespace ostraclient

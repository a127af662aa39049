// The client's TLS handshake over lib/tls's stream, with its failures in the words the agents'
// callers and operators have always read from this client ("SSL certificate problem: unable to get
// local issuer certificate", "SSL: no alternative certificate subject name matches target host name
// 'ostra.example'", "error:0A00042E:SSL routines::tlsv1 alert protocol version"). The stream sets
// the server name (SNI) and the name the certificate must carry; a stream without that name is
// refused before a byte is sent.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "tls/stream.hpp"

namespace ostraclient {

// `host` is the URL's host, `port` its port (for the texts). Null on success. Cancelling the
// awaiting coroutine ends the wait for the server.
boost::asio::awaitable<base::Error> ClientHandshake(tls::Stream& stream, const std::string& host, unsigned port);

}  // namespace ostraclient

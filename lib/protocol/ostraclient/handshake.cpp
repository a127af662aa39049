/*
 * Runs the client side of a TLS handshake and turns each way it can fail into one line of text.
 * ClientHandshake first asks NameIsChecked whether the stream is bound to a host name or address,
 * then awaits the handshake. Failures are looked at in a fixed order: set-up, the wait, and last
 * OpenSSL's own error, which FailureText puts into words.
 */
#include "ostraclient/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace ostraclient {
namespace asio = boost::asio;

namespace {

// Whether the stream will check the server's certificate against a name or an address: without one
// any certificate of our CAs would do, so the handshake must not start.
bool NameIsChecked(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
  // Unlike the host pointer above, this string is allocated for the caller, so it is freed once
  // its presence is noted; freeing null does nothing.
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  bool set = ip != nullptr;
  OPENSSL_free(ip);
  return set;
}

std::string FailureText(SSL* ssl, unsigned long code, int saved_errno, const std::string& host, unsigned port) {
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    // The queued error says only that verification failed; the verify result holds the reason.
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return "SSL: no alternative certificate subject name matches target host name '" + host + "'";
    }
    if (result != X509_V_OK) return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(result);
    return "SSL certificate verification failed";
  }
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }
  // With no queued error, errno is the only clue left, and an errno of 0 is reported as the server
  // closing.
  const std::string why = saved_errno != 0 ? std::strerror(saved_errno) : "connection closed by the server";
  return "OpenSSL SSL_connect: " + why + " in connection to " + host + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<base::Error> ClientHandshake(tls::Stream& stream, const std::string& host, unsigned port) {
  SSL* ssl = stream.ssl();
  if (ssl == nullptr || !NameIsChecked(ssl)) {
    co_return base::NewError("SSL: cannot check the server's certificate against the host name '" + host + "'");
  }
  const tls::Stream::HandshakeOutcome out = co_await stream.HandshakeDetail();
  if (out.ok) co_return nullptr;
  if (!out.setup_error.empty()) co_return base::NewError(out.setup_error);
  if (out.wait_error) {
    co_return base::NewError("OpenSSL SSL_connect: " + out.wait_error.message() + " in connection to " + host + ":" +
                             std::to_string(port));
  }
  // The first error queued is the cause; later ones are consequences.
  co_return base::NewError(FailureText(ssl, out.first_error, out.saved_errno, host, port));
}

}  // namespace ostraclient

#include "ostraclient/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostraclient {
namespace asio = boost::asio;

namespace {

// Whether the stream will check the server's certificate against a name or an address: without one
// any certificate of our CAs would do, so the handshake must not start.
bool NameIsChecked(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  bool set = ip != nullptr;
  OPENSSL_free(ip);
  return set;
}

std::string FailureText(SSL* ssl, unsigned long code, int saved_errno, const std::string& host, unsigned port) {
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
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
  const std::string why = saved_errno != 0 ? std::strerror(saved_errno) : "connection closed by the server";
  return "OpenSSL SSL_connect: " + why + " in connection to " + host + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<base::Error> ClientHandshake(tls::Stream& stream, const std::string& host, unsigned port) {
  SSL* ssl = stream.ssl();
  if (ssl == nullptr || !NameIsChecked(ssl)) {
    co_return base::NewError("SSL: cannot check the server's certificate against the host name '" + host + "'");
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl);
    if (ret == 1) co_return nullptr;
    int ssl_error = SSL_get_error(ssl, ret);
    int saved_errno = errno;
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      boost::system::error_code ec;
      auto what = ssl_error == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
      co_await stream.socket().async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return base::NewError("OpenSSL SSL_connect: " + ec.message() + " in connection to " + host + ":" +
                                       std::to_string(port));
      continue;
    }
    // The first error queued is the cause; later ones are consequences.
    unsigned long code = ERR_get_error();
    std::string text = FailureText(ssl, code, saved_errno, host, port);
    ERR_clear_error();
    co_return base::NewError(std::move(text));
  }
}

}  // namespace ostraclient

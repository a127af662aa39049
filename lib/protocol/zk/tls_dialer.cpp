/*
 * Turns a source of file names into a dialer that yields TLS connections behind the Conn
 * interface. Each dial splits the address, loads the files and builds a fresh context before it
 * opens a socket, so a bad address or unreadable file costs no network traffic. The first failing
 * step ends the dial with its own error.
 */
#include "zk/tls_dialer.hpp"

#include "base/file.hpp"
#include "net/dial.hpp"
#include "tls/certs.hpp"
#include "tls/context.hpp"
#include "tls/stream.hpp"

namespace zk {

namespace {

class TlsConn final : public Conn {
 public:
  // The stream takes the pointer from ctx_, not from the parameter, which has already been moved
  // from.
  TlsConn(tls::SslCtxPtr ctx, boost::asio::ip::tcp::socket socket, const std::string& expected_name)
      : ctx_(std::move(ctx)), stream_(std::move(socket), ctx_.get(), expected_name) {}

  tls::Stream& stream() { return stream_; }

  boost::asio::awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override {
    return stream_.ReadSome(data, size, ec);
  }
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) override { return stream_.Write(data); }
  void Abort() override { stream_.Abort(); }

 private:
  tls::SslCtxPtr ctx_;  // outlives the stream, which is declared after it
  tls::Stream stream_;
};

boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> Dial(TlsFiles files, std::string address,
                                                                std::chrono::milliseconds timeout) {
  std::string host;
  std::uint16_t port = 0;
  if (base::Error err = SplitHostPort(address, host, port)) co_return err;

  auto ca = base::ReadFile(files.ca);
  if (!ca) co_return ca.error();
  tls::ClientSettings settings;
  settings.roots = tls::ParseCertificates(*ca);
  auto pair = tls::LoadKeyPair(files.cert, files.key);
  if (!pair) co_return pair.error();
  settings.key_pair = std::move(pair.value());
  auto ctx = tls::NewClientContext(settings);
  if (!ctx) co_return ctx.error();

  // The handshake below gets the full timeout again, so with 5 s the two steps together may take
  // about 10 s.
  auto socket = co_await net::Dial(host, port, timeout);
  if (!socket) co_return socket.error();
  auto conn = std::make_unique<TlsConn>(std::move(ctx.value()), std::move(socket.value()), host);
  if (base::Error err = co_await conn->stream().Handshake(timeout)) co_return err;
  co_return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

Dialer TlsDialer(std::function<TlsFiles()> files) {
  // Dial takes its arguments by value, so the suspended coroutine owns them and needs nothing from
  // this lambda.
  return [files = std::move(files)](std::string /*network*/, std::string address, std::chrono::milliseconds timeout) {
    return Dial(files(), std::move(address), timeout);
  };
}

}  // namespace zk

// The agent's HTTP/1.1 reading of what a client sends after the TLS handshake: request lines, header
// fields, bodies and pipelined requests go through the server's own connection code and route table.
// The client sends the input, ends its side and reads until the server closes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inproc_https.hpp"

namespace {

testsupport::InProcessHttps& Server() {
  static testsupport::InProcessHttps server;
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer;
  bool ok = Server().Converse("http/1.1", [&](testsupport::TlsPeer& peer) {
    peer.Write(input);
    peer.CloseWrite();
    answer = peer.ReadToEnd(std::chrono::seconds(5));
  });
  if (!ok) __builtin_trap();  // the fixture, not the input, failed
  // Whatever the input, the server answers with status lines or not at all.
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  return 0;
}

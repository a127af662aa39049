// The agent's HTTP/2 session fed raw frames after the client preface: the input is a sequence of
// frames (9-byte header, payload) whose length fields the target sets to what the input holds, so
// mutations reach the frames' contents instead of stalling the framing. After them the client says
// GOAWAY and PINGs; it reads until the PING is answered or the server closes, then ends its side.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inproc_https.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeader = 9;
constexpr std::uint8_t kPing = 6, kGoAway = 7, kAck = 1;
constexpr std::string_view kOpaque = "inputend";

testsupport::InProcessHttps& Server() {
  static testsupport::InProcessHttps server;
  return server;
}

void AppendFrame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                 std::string_view payload) {
  const std::size_t n = payload.size();
  const char head[kFrameHeader] = {
      static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
      static_cast<char>(type), static_cast<char>(flags),
      static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
      static_cast<char>(stream)};
  out.append(head, kFrameHeader);
  out.append(payload);
}

// Whole frames from the start of `in`; false when `in` does not yet hold the next whole one.
bool TakeFrame(std::string_view& in, std::uint8_t& type, std::uint8_t& flags, std::string_view& payload) {
  if (in.size() < kFrameHeader) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  std::size_t n = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
  if (in.size() < kFrameHeader + n) return false;
  type = byte(3);
  flags = byte(4);
  payload = in.substr(kFrameHeader, n);
  in.remove_prefix(kFrameHeader + n);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out(kPreface);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= kFrameHeader) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    std::size_t declared = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    std::size_t n = std::min(declared, in.size() - kFrameHeader);
    std::uint32_t stream = std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 |
                           std::uint32_t{byte(7)} << 8 | byte(8);
    AppendFrame(out, byte(3), byte(4), stream, in.substr(kFrameHeader, n));
    in.remove_prefix(kFrameHeader + n);
  }
  AppendFrame(out, kGoAway, 0, 0, std::string_view("\0\0\0\0\0\0\0\0", 8));
  AppendFrame(out, kPing, 0, 0, kOpaque);

  std::string answer;
  bool ok = Server().Converse("h2", [&](testsupport::TlsPeer& peer) {
    peer.Write(out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t parsed = 0;
    bool answered = false;
    while (!answered && peer.ReadSome(answer, deadline)) {
      std::string_view rest = std::string_view(answer).substr(parsed);
      std::uint8_t type = 0, flags = 0;
      std::string_view payload;
      while (!answered && TakeFrame(rest, type, flags, payload)) {
        answered = type == kPing && (flags & kAck) && payload == kOpaque;
      }
      parsed = answer.size() - rest.size();
    }
    peer.CloseWrite();
    answer += peer.ReadToEnd(std::chrono::seconds(5));
  });
  if (!ok) __builtin_trap();  // the fixture, not the input, failed
  // The server's side always opens with its SETTINGS frame.
  if (answer.size() >= kFrameHeader && answer[3] != 4) __builtin_trap();
  return 0;
}

#include "base/peer_text.hpp"

namespace base {
namespace {

void Redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

std::string PeerText(std::string_view text, std::initializer_list<std::string_view> secrets, std::size_t cap) {
  std::string out(text);
  for (std::string_view secret : secrets) Redact(out, secret);
  if (out.size() <= cap) return out;
  const std::size_t whole = out.size();
  std::size_t cut = cap;
  // Back off to the first byte of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++i) --cut;
  out.resize(cut);
  out += "... (" + std::to_string(whole) + " bytes in all)";
  return out;
}

}  // namespace base

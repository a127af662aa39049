// Text that a peer, a probe or a pushed record chose, made fit for one log line or error text: every
// secret the caller holds is replaced before anything else, and what is left past the cap is cut, with
// the whole length noted, so that neither a hostile peer nor a flood can put a secret or megabytes
// into a log.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kPeerTextCap = 4096;
inline constexpr std::string_view kRedacted = "[redacted]";

// Empty secrets are ignored. A cut never splits a UTF-8 sequence; the note reads
// "... (<n> bytes in all)" with n the length after redaction.
std::string PeerText(std::string_view text, std::initializer_list<std::string_view> secrets = {},
                     std::size_t cap = kPeerTextCap);

// The same for an owned string, for the common case of no secrets.
inline std::string CapForLog(std::string_view text, std::size_t cap = kPeerTextCap) { return PeerText(text, {}, cap); }

}  // namespace base

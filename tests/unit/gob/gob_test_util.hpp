// Helpers of the gob tests: hex fixtures, messages built by hand, and decoding a whole stream.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "gob/gob.hpp"

namespace gobtest {

// "2f ff 81" -> bytes; a quoted run "\"Seq\"" stands for its characters.
inline std::string Hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i < h.size();) {
    if (std::isspace(static_cast<unsigned char>(h[i]))) {
      ++i;
    } else if (h[i] == '"') {
      const std::size_t end = h.find('"', i + 1);
      out.append(h.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// One message: its length, then the body.
inline std::string Msg(std::string_view hex_body) {
  const std::string body = Hex(hex_body);
  std::string out;
  base::gob::detail::AppendUint(out, body.size());
  return out + body;
}

// A value as a fresh stream writes it: its definitions, then the value.
template <class T>
std::string Encoded(const T& v) {
  base::gob::Encoder enc;
  std::string out;
  enc.Encode(v, out);
  return out;
}

}  // namespace gobtest

/*
 * Lets a test play an LDAP server over TLS. The inner server passes a connection's descriptor to
 * the test's script, which can read whole requests, write replies, fall silent or reset the
 * connection. The free functions build the BER replies, and RequestId extracts the message ID that
 * a reply has to repeat.
 */
#include "fake_directory.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "discovery/ber.hpp"
#include "discovery/ldap_proto.hpp"

namespace discovery_test {

// The callback keeps this, so the object must stay in place for as long as the server can call it.
FakeDirectory::FakeDirectory(const std::string& cert_file, const std::string& key_file, Script script)
    : script_(std::move(script)), server_(cert_file, key_file, [this](int fd) { script_(*this, fd); }) {}

// Reads until the buffer holds a complete header and the length it announces. Bytes that arrive
// after that message stay in the string, and the next call clears them, so a script should expect
// one request at a time.
bool FakeDirectory::ReadMessage(SSL* ssl, std::string& message) {
  message.clear();
  char buf[4096];
  for (;;) {
    discovery::ber::Header h;
    std::string why;
    if (discovery::ber::ReadHeader(message, h, why) == discovery::ber::HeaderStatus::kOk &&
        message.size() >= h.header_size + h.length) {
      return true;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      // OpenSSL keeps errors in a queue per thread; entries left there could be taken for the
      // failure of a later call.
      ERR_clear_error();
      return false;
    }
    message.append(buf, static_cast<std::size_t>(n));
  }
}

bool FakeDirectory::Write(SSL* ssl, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // SSL_write takes its length as an int, so large replies go out in pieces of at most 1 MiB.
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeDirectory::Silence(int fd) {
  // The poll wakes every 50 ms, so a stop is noticed even when the client sends nothing. Incoming
  // bytes are read and dropped.
  while (!stopping()) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return;
    if ((p.revents & POLLIN) != 0) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;  // the client gave up
    }
  }
}

void FakeDirectory::Reset(int fd) {
  // Lingering with a time of zero makes closing the socket discard unsent data and send a reset
  // instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

std::string LdapResultMessage(std::int64_t id, std::uint8_t op, std::int64_t code, const std::string& diagnostic) {
  discovery::ber::Writer w;
  w.Begin(discovery::ber::kSequence);
  w.Integer(id);
  // The constructed bit is masked off before Begin, so 0x61 goes in as 0x41.
  w.Begin(op & ~discovery::ber::kConstructed);
  w.Integer(code, discovery::ber::kEnumerated);
  // The matched DN is mandatory in an LDAP result, so it is sent empty.
  w.Octets("");
  w.Octets(diagnostic);
  w.End();
  w.End();
  return w.Take();
}

std::string EntryMessage(std::int64_t id, const std::string& dn, const std::string& attribute, const std::string& value) {
  discovery::ber::Writer w;
  w.Begin(discovery::ber::kSequence);
  w.Integer(id);
  w.Begin(discovery::ldap::kSearchResultEntry & ~discovery::ber::kConstructed);
  w.Octets(dn);
  // The outer sequence is the attribute list and the inner one its single attribute, a name
  // followed by a set of values. The five End calls close the levels from the inside out.
  w.Begin(discovery::ber::kSequence);
  w.Begin(discovery::ber::kSequence);
  w.Octets(attribute);
  w.Begin(discovery::ber::kSet);
  w.Octets(value);
  w.End();
  w.End();
  w.End();
  w.End();
  w.End();
  return w.Take();
}

// A message that is not a sequence leaves the ID at 0.
std::int64_t RequestId(const std::string& message) {
  discovery::ber::Reader outer(message), msg;
  std::int64_t id = 0;
  if (outer.Enter(discovery::ber::kSequence, msg)) msg.Integer(discovery::ber::kInteger, id);
  return id;
}

}  // namespace discovery_test

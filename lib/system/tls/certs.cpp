/*
 * Reads certificates and keys from PEM files into OpenSSL objects, and reports failures as error
 * values with OpenSSL's own error queue cleared after parsing. A trust directory is listed in
 * sorted order, each entry is read under a size limit, and the certificates found in it are added
 * to one set. A key pair comes from two files, the chain through the same lenient parser; the
 * stricter FirstBlockCertificate looks at a single block and says why it is refused.
 */
#include "tls/certs.hpp"

#include "base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/stdlog.hpp"

namespace tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// With kRead the contents are in `out`, with kFailed `err` is set, and with kSkipped `why` names
// the kind of file. LoadTrustDir gives up on kFailed but carries on after kSkipped.
enum class EntryRead { kRead, kSkipped, kFailed };

// Reads one entry of a trust directory without ever waiting on it: opened non-blocking (a FIFO's
// open would otherwise wait for a writer), then kept only if it is a regular file.
EntryRead ReadTrustEntry(const std::string& path, std::string& out, base::Error& err, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    err = base::NewError(base::PathErrorText("open", path, errno));
    return EntryRead::kFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = base::NewError(base::PathErrorText("read", path, errno));
    ::close(fd);
    return EntryRead::kFailed;
  }
  // A directory opens read-only without error, so it is turned into the EISDIR failure here;
  // unlike a FIFO or a device, it is not skipped.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    err = base::NewError(base::PathErrorText("read", path, EISDIR));
    return EntryRead::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    why = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
    return EntryRead::kSkipped;
  }
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::NewError(base::PathErrorText("read", path, errno));
      ::close(fd);
      return EntryRead::kFailed;
    }
    if (n == 0) break;
    // Checked before the append, so `out` never grows past kMaxTrustFile; a file of exactly that
    // size is still accepted. Counting the bytes read also covers a file that grows while it is
    // being read.
    if (out.size() + static_cast<std::size_t>(n) > kMaxTrustFile) {
      ::close(fd);
      out.clear();
      err = base::NewError("read " + path + ": file larger than " + std::to_string(kMaxTrustFile) + " bytes");
      return EntryRead::kFailed;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return EntryRead::kRead;
}

}  // namespace

base::Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::NewError(base::PathErrorText("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::NewError(base::PathErrorText("readdirent", dir, err));
  // readdir gives no particular order; sorting makes the order of loading, and which bad entry is
  // reported first, the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the certificates in file order. Other blocks, blocks with PEM headers and certificates
// that don't decode are passed over without an error, so an empty result is the sole sign that
// nothing was usable.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so it gets a copy: `data` must still point at the
      // start of the buffer when it is freed.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks leaves a "no start line" error in the thread's OpenSSL queue, where a
  // later call's error check could take it for its own.
  ERR_clear_error();
  return out;
}

// All or nothing: one entry that can't be read fails the whole load, and the certificates gathered
// so far are dropped. A readable file without certificates adds nothing and is no error.
base::Result<TrustSet> LoadTrustDir(const std::string& dir, const TrustDirEvents& events) {
  auto names = ListDirectory(dir);
  if (!names.ok()) {
    if (events.list_failed) events.list_failed(names.error());
    return names.error();
  }
  TrustSet set;
  for (const std::string& name : *names) {
    // Joined without a separator, so `dir` has to end in a slash: "/certs/" and "a.pem" give
    // "/certs/a.pem".
    std::string path = dir + name;
    std::string pem, why;
    base::Error err;
    switch (ReadTrustEntry(path, pem, err, why)) {
      case EntryRead::kFailed:
        if (events.read_failed) events.read_failed(path, err);
        return err;
      case EntryRead::kSkipped:
        if (events.skipped) events.skipped(path, why);
        else base::StdLog("Skipping " + path + " in the certificate directory: " + why + ", not a regular file");
        continue;
      case EntryRead::kRead:
        break;
    }
    if (events.file_read) events.file_read(path);
    for (X509Ptr& cert : ParseCertificates(pem)) set.push_back(std::move(cert));
  }
  return set;
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = base::ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = base::ReadFile(key_file);
  if (!key_pem.ok()) return key_pem.error();
  KeyPair pair;
  pair.chain = ParseCertificates(*cert_pem);
  // Also the answer when the file does hold PEM blocks but none of them yields a certificate, for
  // instance when it contains just a key.
  if (pair.chain.empty()) return base::NewError("tls: failed to find any PEM data in certificate input");
  BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  pair.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!pair.key) return base::NewError("tls: failed to find any PEM data in key input");
  return pair;
}

namespace {

// Why the DER of a block is not a certificate, in the peers' words: a block that is a SEQUENCE but
// does not open with one (a private key, say) has no to-be-signed part.
std::string MalformedReason(const unsigned char* der, long len) {
  const unsigned char* p = der;
  long inner = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &inner, &tag, &cls, len);
  ERR_clear_error();
  // Bit 0x80 marks a header that can't be parsed or a length running past the block. With that and
  // an empty body ruled out, `*p` below is a byte inside the block.
  if ((r & 0x80) != 0 || tag != V_ASN1_SEQUENCE || inner < 1) return "x509: malformed certificate";
  // `p` now stands at the first byte of the contents. A certificate has 0x30 there, a nested
  // SEQUENCE; an RSA private key has 0x02, the INTEGER of its version, and gets this message.
  if (*p != (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED)) return "x509: malformed tbs certificate";
  return "x509: malformed certificate";
}

}  // namespace

base::Result<X509Ptr> FirstBlockCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::NewError("tls: failed to find any PEM data in certificate input");
  }
  const unsigned char* p = data;
  // The block's label is not looked at: whatever comes first must decode as a certificate, and
  // later blocks are ignored.
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  std::string reason;
  // The reason is worked out while `data` is still allocated. A certificate that decodes but stops
  // short of the block's end is refused as well.
  if (!cert) reason = MalformedReason(data, len);
  else if (p != data + len) reason = "x509: trailing data";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  if (!reason.empty()) return base::NewError(reason);
  return cert;
}

// When the subject has several common names the last one that converts to UTF-8 wins: CN=a
// followed by CN=b gives "b". Without one the result is empty.
std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) continue;
    cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

}  // namespace tls

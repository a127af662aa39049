#include "ostraclient/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/ascii.hpp"
#include "tls/context.hpp"

namespace ostraclient {
namespace {

// curl_global_init is not thread-safe in this libcurl; the first request of the process does it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "POST" -> "Post": the operation word of the peers' URL errors.
std::string OperationWord(const std::string& method) {
  std::string op = method;
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Runs on every new connection, after libcurl has set its own verification up. The store is replaced
// rather than added to, so nothing libcurl or OpenSSL may have loaded by default can vouch for a
// server: only our roots can.
CURLcode PrepareContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* settings = static_cast<const ClientSettings*>(user);
  X509_STORE* fresh = X509_STORE_new();
  if (fresh == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(ctx, fresh);
  tls::AddTrustAnchors(ctx, settings->roots);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (settings->key_pair) {
    if (base::Error err = tls::UseKeyPair(ctx, *settings->key_pair)) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

AgentHttpClient::AgentHttpClient() : settings_(std::make_shared<const ClientSettings>()) {}

AgentHttpClient::AgentHttpClient(ClientSettings settings)
    : settings_(std::make_shared<const ClientSettings>(std::move(settings))) {}

base::Result<HttpReply> AgentHttpClient::Do(const std::string& method, const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            const std::string& body) const {
  const std::string prefix = OperationWord(method) + " \"" + url + "\": ";
  GlobalInit();
  std::unique_ptr<CURL, EasyFree> holder(curl_easy_init());
  if (!holder) return base::NewError(prefix + "cannot start a transfer");
  CURL* h = holder.get();

  char reason[CURL_ERROR_SIZE] = {};
  HttpReply reply;
  std::unique_ptr<curl_slist, SlistFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();  // now owned by `next`
    list.reset(next);
    return true;
  };
  auto has = [&](std::string_view name) {
    for (const auto& header : headers) {
      if (base::EqualFold(header.first, name)) return true;
    }
    return false;
  };
  // An empty value has to be written "Name;" or libcurl drops the header.
  for (const auto& [name, value] : headers) {
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return base::NewError(prefix + "out of memory");
  }
  // Only the caller's headers go out: libcurl's own Accept and form Content-Type are suppressed
  // unless the caller sets them, and a large body does not wait for "100 Continue".
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!has(name) && !append(std::string(name) + ":")) return base::NewError(prefix + "out of memory");
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_->timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &PrepareContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ClientSettings*>(settings_.get()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);

  // POST goes through libcurl's own POST so that a 301, 302 or 303 turns it into a GET, as the
  // peers' clients do; other methods keep their word across redirects.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = reason[0] != '\0' ? reason : curl_easy_strerror(rc);
    return base::NewError(prefix + why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace ostraclient

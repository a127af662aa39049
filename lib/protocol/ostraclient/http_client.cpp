/*
 * Carries a request through its redirects under one time limit and returns either a reply or an
 * error that starts with the operation and URL. Do blocks on Request, which starts Run on a
 * strand; Run races Follow against a sleep, and Follow calls Exchange once per hop. The
 * constructor builds the TLS context up front and keeps any failure for later requests to return.
 * Run and Follow share a Progress, so that a time-out can still tell whether the final answer's
 * head had arrived.
 */
#include "ostraclient/http_client.hpp"

#include <openssl/ssl.h>

#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "gofmt/gofmt.hpp"
#include "base/peer_text.hpp"
#include "ostraclient/exchange.hpp"
#include "ostraclient/url.hpp"
#include "runtime/runtime.hpp"
#include "tls/context.hpp"

namespace ostraclient {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStopping = "request cut short: the program is stopping";

// "POST" -> "Post": the operation word of the peers' URL errors.
std::string OperationWord(const std::string& method) {
  std::string op = method;
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Credentials the caller meant for the server it named: not handed on to another one.
bool IsCredential(std::string_view name) {
  return base::EqualFold(name, "Authorization") || base::EqualFold(name, "Cookie") ||
         base::EqualFold(name, "Proxy-Authorization");
}

void DropHeaders(HeaderList& headers, bool (*which)(std::string_view)) {
  std::erase_if(headers, [&](const auto& h) { return which(h.first); });
}

}  // namespace

// Filled in by the constructor and from then on reached through a pointer to const, so concurrent
// requests read it without a lock. `ctx` is set only when `ctx_error` is null.
struct ClientState {
  ClientSettings settings;
  tls::SslCtxPtr ctx;
  base::Error ctx_error;  // why no context could be made; every request fails with it
};

// Shared by the copies of a client, which therefore use one runtime between them; `once` keeps
// concurrent first calls from starting two.
struct OwnRuntime {
  std::once_flag once;
  std::unique_ptr<runtime::Runtime> rt;
};

namespace {

// The request's hops, redirects included. `Follow` owns its arguments: it may outlive the caller's
// frame by the time a time-out has cut it short.
asio::awaitable<base::Result<HttpReply>> Follow(SSL_CTX* ctx, std::string method, std::string url_text,
                                                HeaderList headers, std::string body, std::shared_ptr<Progress> progress) {
  auto url = ParseUrl(url_text);
  if (!url.ok()) co_return url.error();
  HopRequest hop{std::move(method), std::move(*url), std::move(headers), std::move(body)};
  for (int redirects = 0;; ++redirects) {
    auto answer = co_await Exchange(ctx, hop, *progress);
    if (!answer.ok()) co_return answer.error();
    // A redirect status without a Location names nowhere to go, so it is handed back as the reply.
    if (!IsRedirect(answer->status) || answer->location.empty()) {
      co_return HttpReply{answer->status, std::move(answer->body), std::move(answer->body_error)};
    }
    // The counter is 0 for the first request, so ten redirects are followed and the eleventh
    // request fails if its answer redirects again.
    if (redirects == kMaxRedirects) co_return base::NewError("stopped after 10 redirects");

    const std::string target = ResolveReference(hop.url, answer->location);
    auto next = ParseUrl(target);
    // Once over https, never anything else: a token or a record must not travel in clear because a
    // server (or whoever answers in its name) said so.
    const bool to_https = base::EqualFold(std::string_view(target).substr(0, 6), "https:");
    // Tested before the parse result: from https, a target starting "ftp:" is reported as leaving
    // https, while from http it gets the parser's unsupported-scheme text.
    if (hop.url.https() && !to_https) {
      co_return base::NewError("redirect to \"" + base::CapForLog(target) + "\" refused: it leaves https");
    }
    if (!next.ok()) co_return base::NewError("redirect to \"" + base::CapForLog(target) + "\": " + next.error()->Error());

    const long status = answer->status;
    // These three turn a POST into a GET without a body, so its Content-Type goes too; 307 and
    // 308, and methods other than POST, keep method and body.
    if ((status == 301 || status == 302 || status == 303) && hop.method == "POST") {
      hop.method = "GET";
      hop.body.clear();
      DropHeaders(hop.headers, [](std::string_view n) { return base::EqualFold(n, "Content-Type"); });
    }
    // ParseUrl has lowered the host and filled in the port, so over https "H:443" and "h" compare
    // equal here. Credentials dropped at one hop stay dropped, even if a later redirect leads back
    // to the first server.
    if (next->scheme != hop.url.scheme || next->host != hop.url.host || next->port != hop.url.port) {
      DropHeaders(hop.headers, IsCredential);
    }
    hop.url = std::move(*next);
  }
}

}  // namespace

AgentHttpClient::AgentHttpClient() : AgentHttpClient(ClientSettings{}) {}

AgentHttpClient::AgentHttpClient(ClientSettings settings) : own_(std::make_shared<OwnRuntime>()) {
  auto state = std::make_shared<ClientState>();
  state->settings = std::move(settings);
  auto ctx = tls::NewClientContext(tls::ClientSettings{});
  if (!ctx.ok()) {
    state->ctx_error = ctx.error();
  } else {
    tls::AddTrustAnchors(ctx->get(), state->settings.roots);
    // A rejected key pair leaves `ctx` unset and fails every later request, plain http ones
    // included, since Run looks at the error before the URL is parsed.
    if (state->settings.key_pair) state->ctx_error = tls::UseKeyPair(ctx->get(), *state->settings.key_pair);
    if (!state->ctx_error) state->ctx = std::move(*ctx);
  }
  state_ = std::move(state);
}

namespace {

asio::awaitable<base::Result<HttpReply>> Run(std::shared_ptr<const ClientState> state, runtime::Runtime& rt,
                                             std::string method, std::string url, HeaderList headers, std::string body) {
  using namespace asio::experimental::awaitable_operators;
  // Built before `method` and `url` are moved into Follow, because the texts below still need
  // them.
  const std::string prefix = OperationWord(method) + " \"" + url + "\": ";
  if (state->ctx_error) co_return base::NewError(prefix + state->ctx_error->Error());
  auto progress = std::make_shared<Progress>();
  const runtime::TimePoint start = rt.clock().Now();
  // The first side to finish cancels the other. An error from Follow is an ordinary result here,
  // so it ends the race at once instead of leaving the sleep to run out.
  auto outcome = co_await (Follow(state->ctx.get(), std::move(method), std::move(url), std::move(headers),
                                  std::move(body), progress) ||
                           rt.sleeper().AsyncSleep(state->settings.timeout));
  if (outcome.index() == 0) {
    auto& result = std::get<0>(outcome);
    if (!result.ok()) co_return base::NewError(prefix + result.error()->Error());
    co_return std::move(*result);
  }
  // A false result means the sleep ended before its time, which is reported as the program
  // stopping.
  if (!std::get<1>(outcome)) co_return base::NewError(prefix + std::string(kStopping));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(rt.clock().Now() - start);
  std::string why = base::Sprintf("Operation timed out after %d milliseconds with %d bytes received",
                                  static_cast<long long>(waited.count()), static_cast<long long>(progress->body_bytes));
  // The answer's head was in: the status stands and the body is what failed.
  if (progress->status != 0) co_return HttpReply{progress->status, {}, std::move(why)};
  co_return base::NewError(prefix + why);
}

}  // namespace

asio::awaitable<base::Result<HttpReply>> AgentHttpClient::Request(runtime::Runtime& rt, std::string method,
                                                                  std::string url, Headers headers,
                                                                  std::string body) const {
  // One strand per request: the time limit and the exchange never run at once on two threads.
  auto on_strand = [](std::shared_ptr<const ClientState> state, runtime::Runtime& rt, std::string method,
                      std::string url, Headers headers,
                      std::string body) -> asio::awaitable<std::optional<base::Result<HttpReply>>> {
    co_return co_await Run(std::move(state), rt, std::move(method), std::move(url), std::move(headers), std::move(body));
  };
  // co_spawn needs a default value to hand over when the coroutine throws, and the optional
  // provides it. The exception is rethrown at this co_await, so the dereference below is reached
  // only with a result.
  auto result = co_await asio::co_spawn(
      asio::make_strand(rt.executor()),
      on_strand(state_, rt, std::move(method), std::move(url), std::move(headers), std::move(body)), asio::use_awaitable);
  co_return std::move(*result);
}

base::Result<HttpReply> AgentHttpClient::Do(runtime::Runtime& rt, const std::string& method, const std::string& url,
                                            const Headers& headers, const std::string& body) const {
  if (rt.stopping()) return base::NewError(OperationWord(method) + " \"" + url + "\": " + std::string(kStopping));
  try {
    return rt.Block(Request(rt, method, url, headers, body));
  } catch (const std::exception& e) {
    return base::NewError(OperationWord(method) + " \"" + url + "\": " + e.what());
  }
}

base::Result<HttpReply> AgentHttpClient::Do(const std::string& method, const std::string& url, const Headers& headers,
                                            const std::string& body) const {
  // If starting the runtime throws, the flag stays unset and the next call tries again.
  std::call_once(own_->once, [this] {
    runtime::Options options;
    options.threads = 1;
    options.blocking.max_threads = 1;
    own_->rt = std::make_unique<runtime::Runtime>(std::move(options));
  });
  return Do(*own_->rt, method, url, headers, body);
}

}  // namespace ostraclient

// Services and methods as the RPC server dispatches them: a service is a name ("Handler") and a table
// of methods; a method decodes its argument of type A from the gob stream, runs an awaitable that
// yields a reply R or an error, and encodes the reply. Types are erased here so the server's reading
// logic stays free of templates.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gob/gob.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace rpc {

using boost::asio::awaitable;

// One call in progress: argument decoded, then run, then its reply encoded.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  // Decodes the argument from the front of `in` (kNeedMore: drop `consumed`, add bytes, call again).
  virtual base::gob::DecodeResult DecodeArg(base::gob::Decoder& dec, std::string_view in) = 0;
  // Runs the method; the empty text means success.
  virtual awaitable<std::string> Run() = 0;
  // Appends the reply (after a successful Run) to `out`.
  virtual void EncodeReply(base::gob::Encoder& enc, std::string& out) = 0;
};

class MethodBase {
 public:
  MethodBase(std::string arg_type, std::string reply_type)
      : arg_type_(std::move(arg_type)), reply_type_(std::move(reply_type)) {}
  virtual ~MethodBase() = default;
  virtual std::unique_ptr<PendingCall> NewCall() const = 0;

  const std::string& arg_type() const { return arg_type_; }      // Go's type text, for the debug page
  const std::string& reply_type() const { return reply_type_; }  // "*" + the reply's type text
  unsigned long long calls() const { return calls_.load(std::memory_order_relaxed); }
  void CountCall() { calls_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::string arg_type_, reply_type_;
  std::atomic<unsigned long long> calls_{0};
};

template <class A, class R>
using MethodFn = std::function<awaitable<base::Result<R>>(A)>;

template <class A, class R>
class Method final : public MethodBase {
 public:
  explicit Method(MethodFn<A, R> fn)
      : MethodBase(base::GoTypeName<A>(), "*" + base::GoTypeName<R>()), fn_(std::make_shared<MethodFn<A, R>>(std::move(fn))) {}

  std::unique_ptr<PendingCall> NewCall() const override { return std::make_unique<Call>(fn_); }

 private:
  class Call final : public PendingCall {
   public:
    explicit Call(std::shared_ptr<const MethodFn<A, R>> fn) : fn_(std::move(fn)) {}
    base::gob::DecodeResult DecodeArg(base::gob::Decoder& dec, std::string_view in) override {
      arg_ = A{};  // a retry after kNeedMore starts from a clean value
      return dec.Decode(in, arg_);
    }
    awaitable<std::string> Run() override {
      base::Result<R> r = co_await (*fn_)(std::move(arg_));
      if (!r.ok()) {
        std::string text = r.error()->Error();
        // Go cannot tell an error with an empty text from success; neither can the wire.
        co_return text.empty() ? std::string("rpc: method returned an error with no text") : text;
      }
      reply_ = std::move(r.value());
      co_return std::string();
    }
    void EncodeReply(base::gob::Encoder& enc, std::string& out) override { enc.Encode(reply_, out); }

   private:
    std::shared_ptr<const MethodFn<A, R>> fn_;
    A arg_{};
    R reply_{};
  };

  std::shared_ptr<const MethodFn<A, R>> fn_;
};

// A service as registered: its name and methods by name.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // Adds a method taking A and answering R. `fn` is called once per call, with the decoded argument.
  template <class A, class R>
  Service& Add(std::string name, MethodFn<A, R> fn) {
    methods_[std::move(name)] = std::make_shared<Method<A, R>>(std::move(fn));
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::map<std::string, std::shared_ptr<MethodBase>>& methods() const { return methods_; }

 private:
  std::string name_;
  std::map<std::string, std::shared_ptr<MethodBase>> methods_;
};

}  // namespace rpc

#include "rpc/request_reader.hpp"

namespace rpc {

using base::gob::Status;

RequestReader::RequestReader(std::shared_ptr<const ServiceMap> services, std::size_t max_message_bytes)
    : services_(std::move(services)), dec_(max_message_bytes) {}

void RequestReader::Resolve() {
  error_.clear();
  call_.reset();
  method_ = nullptr;
  const std::string& sm = req_.ServiceMethod;
  const std::size_t dot = sm.rfind('.');
  if (dot == std::string::npos) {
    error_ = "rpc: service/method request ill-formed: " + sm;
    return;
  }
  auto svc = services_->find(std::string_view(sm).substr(0, dot));
  if (svc == services_->end()) {
    error_ = "rpc: can't find service " + sm;
    return;
  }
  auto m = svc->second.methods().find(sm.substr(dot + 1));
  if (m == svc->second.methods().end()) {
    error_ = "rpc: can't find method " + sm;
    return;
  }
  method_ = m->second.get();
  call_ = method_->NewCall();
}

RequestReader::Step RequestReader::Next(std::string_view in) {
  Step step;
  if (state_ == State::kHeader) {
    req_ = Request{};
    auto r = dec_.Decode(in, req_);
    step.consumed = r.consumed;
    if (r.status == Status::kNeedMore) return step;
    if (r.status == Status::kError) {
      step.kind = Step::kEnd;
      return step;
    }
    state_ = State::kBody;
    Resolve();
    in.remove_prefix(r.consumed);
  }

  step.header.ServiceMethod = req_.ServiceMethod;
  step.header.Seq = req_.Seq;
  if (!error_.empty()) {
    auto r = dec_.Skip(in);
    step.consumed += r.consumed;
    if (r.status == Status::kNeedMore) return step;
    state_ = State::kHeader;
    step.kind = Step::kErrorReply;
    step.header.Error = error_;
    // A body that cannot even be skipped leaves the stream unreadable; Go answers and then stops.
    step.end_after = r.status == Status::kError;
    return step;
  }

  auto r = call_->DecodeArg(dec_, in);
  step.consumed += r.consumed;
  if (r.status == Status::kNeedMore) return step;
  state_ = State::kHeader;
  if (r.status == Status::kError) {
    // As Go's server: the argument's decoding error is the call's answer. Our decoder cannot vouch for
    // the stream after an error, so the connection ends once the answer is out.
    step.kind = Step::kErrorReply;
    step.header.Error = r.error ? r.error->Error() : std::string("gob: decoding failed");
    step.end_after = true;
    call_.reset();
    return step;
  }
  step.kind = Step::kCall;
  step.call = std::move(call_);
  step.method = method_;
  return step;
}

}  // namespace rpc

// RPCResp: the reply most local services give over the loopback RPC. Callers read it by one rule:
// a transport error first, then Err (the service failed: HttpErrorCode, HttpErrorMessage, HttpOrigErr
// as the cause, HttpRespCode as the status), else JsonBytes and HttpRespCode as the answer.
#pragma once

#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/record.hpp"

namespace agentrpc {

struct RPCResp {
  bool Err = false;
  std::string HttpErrorCode;  // a catalogue code (pyraerr::ErrorCodeT)
  base::Error HttpOrigErr;    // may be absent; only its text is used
  std::string HttpErrorMessage;
  base::GoInt HttpRespCode = 0;
  base::Bytes JsonBytes;
};

}  // namespace agentrpc

template <>
struct base::RecordInfo<agentrpc::RPCResp> {
  using R = agentrpc::RPCResp;
  static constexpr std::string_view name = "RPCResp";
  static constexpr auto fields = std::tuple{
      field("Err", "Err", &R::Err),
      field("HttpErrorCode", "HttpErrorCode", &R::HttpErrorCode),
      field("HttpOrigErr", "HttpOrigErr", &R::HttpOrigErr),
      field("HttpErrorMessage", "HttpErrorMessage", &R::HttpErrorMessage),
      field("HttpRespCode", "HttpRespCode", &R::HttpRespCode),
      field("JsonBytes", "JsonBytes", &R::JsonBytes),
  };
};

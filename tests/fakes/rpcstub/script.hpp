// What the stub answers (a JSON script file, read afresh on every connection and call) and what it
// keeps of each call (one JSON line per received argument).
//
//   {"connect": "refuse",                      optional: answer CONNECT with "200 OK" and hang up
//    "methods": {"RunStatusHandler": {
//        "reply": {"Err": true, "HttpErrorCode": "ErrUnknownRunInfo", "HttpOrigErr": "no such run",
//                  "HttpErrorMessage": "...", "HttpRespCode": 404, "JsonBytes": "{\"a\":1}"},
//        "error": "text",                      the call fails with this text (reply not sent)
//        "hold": "/path/release",              answer once that file exists (hold.hpp)
//        "crash": true}}}                      exit before answering (the caller's stream breaks)
//
// "reply" is the method's reply in JSON: for RPCResp the form above (texts for HttpOrigErr and
// JsonBytes; HttpRespCode 200 when left out), for a flag true/false, for the scanner's status a
// string, for the recall counts {"RecallPending": 3, ...}. A method without an entry answers a zero
// reply (RPCResp with HttpRespCode 200, true, "", zero counts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "base/record.hpp"

namespace rpcstub {

// A JSON value kept as written (numbers keep every digit), decoded later into the reply's type.
struct RawJson {
  std::string text;  // empty when absent
};

struct MethodScript {
  RawJson reply;
  std::optional<std::string> error;
  std::string hold;  // empty: answer at once
  bool crash = false;
};

struct Script {
  std::string connect;
  std::map<std::string, MethodScript> methods;
};

// The RPCResp as a script writes it.
struct ScriptResp {
  bool Err = false;
  std::string HttpErrorCode;
  std::optional<std::string> HttpOrigErr;
  std::string HttpErrorMessage;
  std::optional<base::GoInt> HttpRespCode;
  std::string JsonBytes;
};

// Reads the script; a missing or blank file is the empty script, a malformed one an error.
base::Error LoadScript(const std::string& path, Script& out);

// Appends {"method": method, "arg": arg_json} and a line feed to the record file, in one write
// (nothing when path is empty).
void RecordCall(const std::string& path, std::string_view method, const std::string& arg_json);

}  // namespace rpcstub

template <>
struct base::CustomValue<rpcstub::RawJson> : std::true_type {
  static constexpr std::string_view go_type = "json.RawMessage";
  static void JsonWrite(std::string& out, const rpcstub::RawJson& v) { out += v.text.empty() ? "null" : v.text; }
  static base::Error JsonRead(const base::JsonRaw& raw, rpcstub::RawJson& v) {
    v.text = raw.text() == "null" ? std::string() : std::string(raw.text());
    return nullptr;
  }
};

template <>
struct base::RecordInfo<rpcstub::MethodScript> {
  using R = rpcstub::MethodScript;
  static constexpr std::string_view name = "MethodScript";
  static constexpr auto fields = std::tuple{field("Reply", "reply", &R::reply), field("Error", "error", &R::error),
                                            field("Hold", "hold", &R::hold),
                                            field("Crash", "crash", &R::crash)};
};

template <>
struct base::RecordInfo<rpcstub::Script> {
  using R = rpcstub::Script;
  static constexpr std::string_view name = "Script";
  static constexpr auto fields = std::tuple{field("Connect", "connect", &R::connect),
                                            field("Methods", "methods", &R::methods)};
};

template <>
struct base::RecordInfo<rpcstub::ScriptResp> {
  using R = rpcstub::ScriptResp;
  static constexpr std::string_view name = "ScriptResp";
  static constexpr auto fields = std::tuple{
      field("Err", "Err", &R::Err), field("HttpErrorCode", "HttpErrorCode", &R::HttpErrorCode),
      field("HttpOrigErr", "HttpOrigErr", &R::HttpOrigErr),
      field("HttpErrorMessage", "HttpErrorMessage", &R::HttpErrorMessage),
      field("HttpRespCode", "HttpRespCode", &R::HttpRespCode), field("JsonBytes", "JsonBytes", &R::JsonBytes)};
};

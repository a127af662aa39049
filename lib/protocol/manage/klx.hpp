// The request channel of the cluster service: an XML request written into an admin file, the XML
// reply read back from the same open file, both inside the "klxRequest"/"klxReply" envelopes.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "base/result.hpp"

namespace manage {

// Written before every request, with no line break after it.
inline constexpr std::string_view kPreamble = "<virtualIO><datastream name=\"command\"/></virtualIO>";

// Module name of every log entry of the cluster listing.
inline constexpr std::string_view kLogModule = "UPL-AGENT";

// The request envelope: Data is written as the element's raw content.
struct klxRequestT {
  std::string Data;
};

// The reply envelope: Data is the element's raw inner XML as read.
struct klxReplyT {
  std::string Data;
};

// One exchange over the admin file at path: write preamble + request in one write, seek back to the
// start, read the reply to its end. op names the operation in the log fields.
base::Result<std::string> doCmdRequest(const std::string& path, std::string_view op, std::string_view request,
                                       std::string_view preamble);

// "<klxRequest>" + data + "</klxRequest>": no attributes, declaration or line breaks.
std::string MarshalKlxRequest(const klxRequestT& req);

// Reads a reply leniently: content before the first element is passed over, and that element must be
// "klxReply". Gives the envelope's raw inner XML.
base::Result<std::string> UnmarshalKlxReply(std::string_view reply);

// Wraps doc in the request envelope, exchanges it over the admin file, and unwraps the reply.
base::Result<std::string> DoKLXRequest(const std::string& path, std::string_view op, std::string_view doc);

}  // namespace manage

template <>
struct base::RecordInfo<manage::klxRequestT> {
  static constexpr std::string_view name = "klxRequestT";
  static constexpr std::string_view go_type = "manage.klxRequestT";
  static constexpr auto fields = std::tuple{base::field("Data", "Data", &manage::klxRequestT::Data)};
  static constexpr std::string_view xml_name = "klxRequest";
  static constexpr std::string_view xml_tags[] = {",innerxml"};
};

template <>
struct base::RecordInfo<manage::klxReplyT> {
  static constexpr std::string_view name = "klxReplyT";
  static constexpr std::string_view go_type = "manage.klxReplyT";
  static constexpr auto fields = std::tuple{base::field("Data", "Data", &manage::klxReplyT::Data)};
  static constexpr std::string_view xml_name = "klxReply";
  static constexpr std::string_view xml_tags[] = {",innerxml"};
};

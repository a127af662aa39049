// Fuzzes the lenient XML reading of cluster replies: the envelope, both listing documents, and the
// tokenizer's promises (balanced start and end tokens, offsets that only move forward, raw inner XML
// that is a piece of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manage/klx.hpp"
#include "manage/xml.hpp"
#include "manage/xml_decode.hpp"
#include "vfs/records.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Tokens(std::string_view in) {
  manage::xml::Decoder d(in);
  manage::xml::Token t;
  long depth = 0;
  std::size_t last = 0;
  for (int i = 0; i < 100000; ++i) {
    base::Error e = d.NextToken(t);
    Check(d.Offset() >= last && d.Offset() <= in.size());
    last = d.Offset();
    if (e) {
      // Errors are sticky.
      base::Error again = d.NextToken(t);
      Check(again && again->Error() == e->Error());
      // The input ran out cleanly only between top-level elements.
      if (manage::xml::IsEof(e)) Check(depth == 0);
      return;
    }
    if (t.kind == manage::xml::Token::kStart) ++depth;
    if (t.kind == manage::xml::Token::kEnd) Check(--depth >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Tokens(in);
  auto reply = manage::UnmarshalKlxReply(in);
  if (reply) Check(in.find(*reply) != std::string_view::npos);
  vfs::ConfigData config;
  (void)manage::xml::Decode(in, config);
  vfs::ManageData manage_doc;
  if (!manage::xml::Decode(in, manage_doc))
    for (const auto& r : manage_doc.ListClusterResources.ResInfo)
      Check(in.find(r.ResourceType.Value) != std::string_view::npos);
  return 0;
}

// Lenient decoding of one XML element into a record, driven by the record's field table plus its XML
// tags (given in field order, in the peers' tag syntax):
//
//   template <> struct base::RecordInfo<Result> {
//     static constexpr std::string_view name = "Result";
//     static constexpr auto fields = std::tuple{base::field("Type", "Type", &Result::Type), ...};
//     static constexpr std::string_view xml_name = "result";             // optional: required root name
//     static constexpr std::string_view xml_tags[] = {"value,attr", "description"};
//   };
//
// Tags: "name" (child element), "name,attr" (attribute), ",chardata", ",innerxml" (the raw bytes
// between the start and end tag), "-" (not read). Members: std::string, nested records, and vectors of
// either (each matching element appends one). A text member takes the character data directly inside
// its element; child elements that match no field are skipped; a repeated element overwrites what an
// earlier one set. Reading stops at the end of the first element; what follows it is not examined.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/record.hpp"
#include "manage/xml.hpp"

namespace manage::xml {

// "expected element type <a> but have <b>"
base::Error UnmarshalError(std::string text);

namespace detail {

struct Tag {
  enum Kind { kElement, kAttr, kCharData, kInnerXml, kIgnored };
  Kind kind;
  std::string_view name;
};

constexpr Tag ParseTag(std::string_view tag, std::string_view field_name) {
  if (tag == "-") return {Tag::kIgnored, {}};
  std::string_view name = tag.substr(0, tag.find(','));
  std::string_view opt = tag.find(',') == std::string_view::npos ? "" : tag.substr(tag.find(',') + 1);
  if (opt == "attr") return {Tag::kAttr, name.empty() ? field_name : name};
  if (opt == "chardata") return {Tag::kCharData, {}};
  if (opt == "innerxml") return {Tag::kInnerXml, {}};
  return {Tag::kElement, name.empty() ? field_name : name};
}

template <base::Record R>
constexpr Tag TagOf(std::size_t i, std::string_view field_name) {
  static_assert(std::size(base::RecordInfo<R>::xml_tags) == base::FieldCount<R>(), "one XML tag per field");
  return ParseTag(base::RecordInfo<R>::xml_tags[i], field_name);
}

// Calls f(tag, member) for each field of r in order.
template <base::Record R, class F>
void ForEachTagged(R& r, F&& f) {
  std::size_t i = 0;
  base::ForEachField<R>([&](const auto& fl) { f(TagOf<R>(i++, fl.name), fl.of(r)); });
}

template <class T>
base::Error Unmarshal(Decoder& d, T& v, const Token& start);

template <base::Record R>
base::Error UnmarshalRecord(Decoder& d, R& v, const Token& start) {
  if constexpr (requires { base::RecordInfo<R>::xml_name; }) {
    constexpr std::string_view want = base::RecordInfo<R>::xml_name;
    if (want != start.name.local)
      return UnmarshalError("expected element type <" + std::string(want) + "> but have <" + start.name.local + ">");
  }
  for (const Attr& a : start.attrs) {
    ForEachTagged(v, [&](const Tag& tag, auto& member) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>)
        if (tag.kind == Tag::kAttr && tag.name == a.name.local) member = a.value;
    });
  }
  std::string* chardata = nullptr;
  std::string* innerxml = nullptr;
  ForEachTagged(v, [&](const Tag& tag, auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
      if (tag.kind == Tag::kCharData && !chardata) chardata = &member;
      if (tag.kind == Tag::kInnerXml && !innerxml) innerxml = &member;
    }
  });

  const std::size_t inner_start = d.Offset();
  std::string data;
  Token t;
  for (;;) {
    const std::size_t before = d.Offset();
    if (base::Error e = d.NextToken(t)) return e;
    if (t.kind == Token::kStart) {
      bool consumed = false;
      base::Error err;
      ForEachTagged(v, [&](const Tag& tag, auto& member) {
        if (consumed || tag.kind != Tag::kElement || tag.name != t.name.local) return;
        consumed = true;
        err = Unmarshal(d, member, t);
      });
      if (err) return err;
      if (!consumed)
        if (base::Error e = d.Skip()) return e;
    } else if (t.kind == Token::kEnd) {
      if (innerxml) *innerxml = std::string(d.Input().substr(inner_start, before - inner_start));
      break;
    } else if (t.kind == Token::kCharData && chardata) {
      data += t.data;
    }
  }
  if (chardata) *chardata = std::move(data);
  return {};
}

// The character data directly inside the element; child elements are skipped.
inline base::Error UnmarshalText(Decoder& d, std::string& v) {
  std::string data;
  Token t;
  for (;;) {
    if (base::Error e = d.NextToken(t)) return e;
    if (t.kind == Token::kStart) {
      if (base::Error e = d.Skip()) return e;
    } else if (t.kind == Token::kEnd) {
      break;
    } else if (t.kind == Token::kCharData) {
      data += t.data;
    }
  }
  v = std::move(data);
  return {};
}

template <class T>
base::Error Unmarshal(Decoder& d, T& v, const Token& start) {
  if constexpr (std::is_same_v<T, std::string>) {
    return UnmarshalText(d, v);
  } else if constexpr (base::IsVector<T>::value) {
    v.emplace_back();
    base::Error e = Unmarshal(d, v.back(), start);
    if (e) v.pop_back();
    return e;
  } else if constexpr (base::Record<T>) {
    return UnmarshalRecord(d, v, start);
  } else {
    static_assert(sizeof(T) == 0, "XML members are texts, records and vectors of them");
  }
}

}  // namespace detail

// Reads the first element of the input (comments, declarations and text before it are passed over)
// into v, leniently.
template <base::Record R>
base::Error Decode(std::string_view input, R& v) {
  Decoder d(input);
  Token t;
  do {
    if (base::Error e = d.NextToken(t)) return e;
  } while (t.kind != Token::kStart);
  return detail::Unmarshal(d, v, t);
}

}  // namespace manage::xml

/*
 * Decodes the JSON into a generic value first and then chooses by the kind it holds, so one text
 * and a list of texts end up in the same vector.
 */
#include "health/dyn_string.hpp"

#include "gofmt/gofmt.hpp"

namespace health {

base::Error ReadDynString(const base::JsonRaw& raw, DynString& d) {
  d.clear();
  base::Any value;
  if (base::Error err = base::JsonDecode(raw.text(), value)) return err;
  if (auto* s = std::get_if<std::string>(&value.v)) {
    d.push_back(std::move(*s));
  } else if (auto* list = std::get_if<base::Any::Array>(&value.v)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto* text = std::get_if<std::string>(&(*list)[i].v);
      if (text == nullptr)
        return base::NewError(base::Sprintf("Should be a string or an array of strings, got %T, %+[1]v at index %d",
                                            (*list)[i], static_cast<base::GoInt>(i)));
      // A text moves over as soon as it is checked: ["a", 3] puts "a" in d and then fails at index
      // 1.
      d.push_back(std::move(*text));
    }
  } else if (!std::holds_alternative<std::nullptr_t>(value.v)) {
    return base::NewError(base::Sprintf("Should be a string or an array of strings, got %T, %+[1]v", value));
  }
  return nullptr;
}

}  // namespace health

/*
 * Wraps a decoding failure's text in an error typed "xml.UnmarshalError".
 */
#include "manage/xml_decode.hpp"

namespace manage::xml {

base::Error UnmarshalError(std::string text) { return base::NewTypedError(std::move(text), "xml.UnmarshalError"); }

}  // namespace manage::xml

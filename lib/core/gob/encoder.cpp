// The encoding side's stream state: type ids handed out in Go's order (a struct before its fields,
// a slice or map after its element), definitions sent once each, and interface values.
#include "gob/gob.hpp"

namespace base::gob {

using detail::Kind;
using detail::TypeDesc;
using detail::Writer;

Encoder::Known* Encoder::Find(const TypeDesc& desc) {
  for (Known& k : known_)
    if (k.desc == &desc) return &k;
  return nullptr;
}

// Names follow Go's: a type's own name at the top and for struct fields (its type string when it
// has none), the element's name for slices, nothing for map elements.
std::int64_t Encoder::Assign(const TypeDesc& desc, std::string_view name) {
  if (desc.builtin_id != 0) return desc.builtin_id;
  if (Known* k = Find(desc)) {
    if (k->id == 0) k->id = next_id_++;  // a slice or map reached again through its own element
    return k->id;
  }
  const std::size_t at = known_.size();
  known_.push_back({&desc, 0, false});
  names_.emplace_back(name);
  switch (desc.kind) {
    case Kind::kStruct:
      known_[at].id = next_id_++;
      for (const auto& f : desc.fields) {
        const TypeDesc& ft = f.type();
        Assign(ft, ft.name.empty() ? std::string_view(ft.go_type) : ft.name);
      }
      break;
    case Kind::kSlice: Assign(desc.elem(), desc.elem().name); break;
    case Kind::kMap: Assign(desc.elem(), {}); break;
    default: break;
  }
  if (known_[at].id == 0) known_[at].id = next_id_++;
  return known_[at].id;
}

namespace {

void CommonType(Writer& w, std::string_view name, std::int64_t id) {
  w.Uint(1);  // field 0 of the enclosing type: CommonType
  if (!name.empty()) {
    w.Uint(1);
    w.Text(name);
    w.Uint(1);
  } else {
    w.Uint(2);
  }
  w.Int(id);
  w.Uint(0);
}

}  // namespace

void Encoder::Send(Writer& w, const TypeDesc& desc, bool inline_defs) {
  if (desc.builtin_id != 0) return;
  const std::size_t at = static_cast<std::size_t>(Find(desc) - known_.data());
  if (known_[at].sent) return;
  known_[at].sent = true;
  const std::int64_t id = known_[at].id;
  auto id_of = [this](const TypeDesc& d) { return d.builtin_id != 0 ? d.builtin_id : Find(d)->id; };

  if (!inline_defs) w.Begin();
  w.Int(-id);
  switch (desc.kind) {  // wireType: ArrayT 0, SliceT 1, StructT 2, MapT 3
    case Kind::kStruct:
      w.Uint(3);
      CommonType(w, names_[at], id);
      if (!desc.fields.empty()) {
        w.Uint(1);
        w.Uint(desc.fields.size());
        for (const auto& f : desc.fields) {
          w.Uint(1);
          w.Text(f.name);
          w.Uint(1);
          w.Int(id_of(f.type()));
          w.Uint(0);
        }
      }
      break;
    case Kind::kSlice:
      w.Uint(2);
      CommonType(w, names_[at], id);
      w.Uint(1);
      w.Int(id_of(desc.elem()));
      break;
    case Kind::kMap:
      w.Uint(4);
      CommonType(w, names_[at], id);
      w.Uint(1);
      w.Int(detail::kIdString);
      w.Uint(1);
      w.Int(id_of(desc.elem()));
      break;
    default: break;
  }
  w.Uint(0);  // end of the struct/slice/map type
  w.Uint(0);  // end of wireType
  if (inline_defs) w.Split();
  else w.End();

  switch (desc.kind) {
    case Kind::kStruct:
      for (const auto& f : desc.fields) Send(w, f.type(), inline_defs);
      break;
    case Kind::kSlice:
    case Kind::kMap: Send(w, desc.elem(), inline_defs); break;
    default: break;
  }
}

std::int64_t Encoder::Prepare(Writer& w, const TypeDesc& desc, bool inline_defs) {
  if (&desc == last_desc_) return last_id_;
  if (desc.builtin_id != 0) return desc.builtin_id;
  const Known* k = Find(desc);
  if (k == nullptr || !k->sent) {
    Assign(desc, desc.name);
    Send(w, desc, inline_defs);
  }
  last_desc_ = &desc;
  last_id_ = Find(desc)->id;
  return last_id_;
}

namespace detail {

namespace {

// The concrete value of an interface: its registered name, its type (defined first if this stream
// has not seen it), then the value as a top-level one, preceded by its byte count.
template <class T>
void Concrete(Writer& w, std::string_view name, const T& v) {
  w.Text(name);
  w.Int(w.enc.Prepare(w, DescOf<T>(), true));
  w.Begin();
  w.Uint(0);
  EncodeValue(w, v);
  w.End();
}

}  // namespace

void EncodeAny(Writer& w, const Any& v) {
  switch (v.v.index()) {
    case 0: w.Uint(0); break;  // nil
    case 1: Concrete(w, "bool", std::get<bool>(v.v)); break;
    case 2: Concrete(w, "float64", std::get<double>(v.v)); break;
    case 3: Concrete(w, "string", std::get<std::string>(v.v)); break;
    case 4: Concrete(w, "[]interface {}", std::get<Any::Array>(v.v)); break;
    case 5: Concrete(w, "map[string]interface {}", std::get<Any::Object>(v.v)); break;
  }
}

}  // namespace detail

}  // namespace base::gob

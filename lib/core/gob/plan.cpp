// Matching a peer's type against a C++ type, once per stream and pair: which kinds fit (Go's rules:
// any int into any signed integer, any uint into any unsigned one, no crossing), and for structs
// which peer field goes into which of ours, by name.
#include <string>

#include "gob/wire.hpp"

namespace base::gob::detail {

namespace {

std::string PeerTypeName(const StreamTables& t, std::int64_t id) {
  switch (id) {
    case kIdBool: return "bool";
    case kIdInt: return "int";
    case kIdUint: return "uint";
    case kIdFloat: return "float";
    case kIdBytes: return "[]byte";
    case kIdString: return "string";
    case kIdComplex: return "complex";
    case kIdInterface: return "interface";
    default: break;
  }
  const WireType* w = t.Find(id);
  if (w == nullptr) return "type " + std::to_string(id);
  return w->name.empty() ? "type " + std::to_string(id) : w->name;
}

}  // namespace

const Plan* StreamTables::PlanFor(Reader& r, std::int64_t wire, const TypeDesc& local) {
  if (auto it = plans_.find({wire, &local}); it != plans_.end()) return it->second.get();
  const Plan* p = Compile(r, wire, local);
  if (p == nullptr && r.status != Status::kError) {  // plans built on the way may point at the failed one
    if (local.kind == Kind::kStruct)
      r.Fail("gob: type mismatch in decoder: want struct type " + local.go_type + "; got non-struct");
    else
      r.Fail("gob: decoding into local type " + local.go_type + ", received remote type " + PeerTypeName(*this, wire));
  }
  if (p == nullptr) plans_.clear();  // plans built on the way may point at the failed one
  return p;
}

const Plan* StreamTables::Compile(Reader& r, std::int64_t wire, const TypeDesc& local) {
  const auto key = std::make_pair(wire, &local);
  if (auto it = plans_.find(key); it != plans_.end()) return it->second.get();  // done, or under way (recursion)
  Plan* p = plans_.emplace(key, std::make_unique<Plan>()).first->second.get();
  p->wire = wire;
  p->local = &local;
  const WireType* w = Find(wire);
  bool ok = false;
  switch (local.kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kAny:
    case Kind::kError: ok = wire == local.builtin_id; break;
    case Kind::kSlice:
      ok = w != nullptr && w->kind == WireKind::kSlice &&
           (p->elem = Compile(r, w->elem, local.elem())) != nullptr;
      break;
    case Kind::kMap:
      ok = w != nullptr && w->kind == WireKind::kMap && w->key == kIdString &&
           (p->elem = Compile(r, w->elem, local.elem())) != nullptr;
      break;
    case Kind::kStruct: {
      if (w == nullptr || w->kind != WireKind::kStruct) break;
      p->fields.reserve(w->fields.size());
      for (const WireField& wf : w->fields) {
        FieldPlan fp{-1, wf.id, nullptr, wf.name};
        for (std::size_t i = 0; i < local.fields.size(); ++i) {
          if (local.fields[i].name != wf.name) continue;
          const TypeDesc& ft = local.fields[i].type();
          fp.sub = Compile(r, wf.id, ft);
          if (fp.sub == nullptr) {
            if (r.status != Status::kError)
              r.Fail("gob: wrong type (" + ft.go_type + ") for received field " + w->name + "." + wf.name);
            return nullptr;
          }
          fp.local = static_cast<int>(i);
          ++p->matched;
          break;
        }
        p->fields.push_back(fp);
      }
      ok = true;
      break;
    }
  }
  return ok ? p : nullptr;
}

}  // namespace base::gob::detail

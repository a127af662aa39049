// Arbitrary bytes as a request body into a record with every value kind. Whatever decodes must
// write out and read back to an equal record, and writing must then be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace {

struct Leaf {
  std::uint8_t U8 = 0;
  std::string Name;
};

struct Node {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  base::GoInt I = 0;
  base::GoUint U = 0;
  double F = 0;
  std::string S;
  base::Bytes By;
  std::vector<std::string> V;
  std::map<std::string, Leaf> M;
  std::optional<Leaf> P;
  std::optional<std::vector<base::GoInt>> PV;
  Leaf L;
  base::Error E;
  base::Any A;
  std::vector<Node> Children;  // recursion to the depth limit
};

}  // namespace

template <>
struct base::RecordInfo<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{field("U8", "u8", &Leaf::U8), field("Name", "name", &Leaf::Name)};
};

template <>
struct base::RecordInfo<Node> {
  static constexpr std::string_view name = "Node";
  static constexpr auto fields = std::tuple{
      field("B", "b", &Node::B),       field("I8", "i8", &Node::I8),    field("I16", "i16", &Node::I16),
      field("I32", "i32", &Node::I32), field("I64", "i64", &Node::I64), field("U16", "u16", &Node::U16),
      field("U32", "u32", &Node::U32), field("U64", "u64", &Node::U64), field("I", "i", &Node::I),
      field("U", "u", &Node::U),       field("F", "f", &Node::F),       field("S", "s", &Node::S, base::kOmitEmpty),
      field("By", "by", &Node::By),    field("V", "v", &Node::V),       field("M", "m", &Node::M),
      field("P", "p", &Node::P),       field("PV", "pv", &Node::PV),    field("L", "l", &Node::L),
      field("E", "e", &Node::E),       field("A", "a", &Node::A),       field("Children", "children", &Node::Children),
  };
};

namespace {

void RoundTrip(std::string_view body) {
  Node first;
  if (base::JsonDecode(body, first)) return;
  const std::string text = base::JsonEncode(first);
  if (text.empty()) std::abort();  // decoded values are always writable
  Node second;
  if (base::Error err = base::JsonDecode(text, second)) std::abort();
  if (!base::RecordsEqual(first, second)) std::abort();
  if (base::JsonEncode(second) != text) std::abort();
  // The indented form grows with the square of the depth: check it on moderate inputs only.
  if (text.size() > 4096) return;
  Node from_indent;
  if (base::JsonDecode(base::JsonEncodeIndent(first), from_indent) || !base::RecordsEqual(first, from_indent)) std::abort();
}

void* RunRoundTrip(void* arg) {
  RoundTrip(*static_cast<std::string_view*>(arg));
  return nullptr;
}

}  // namespace

// The reader itself is iterative for dynamic values, but comparing and writing values nested to
// the depth limit recurse, and instrumented frames are large: run on a thread with a big stack.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, RunRoundTrip, &body) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}

// Go-style formatting: Sprintf with the peer language's verbs (%v %+v %d %s %q %x %T %% %[n]v, width,
// precision and flags), Sprint, the operand-list form SprintList ("[a 5]") and Quote, over the record
// value model of record.hpp. Output matches the peer's fmt package byte for byte for that model, error
// forms included (%!d(string=x), %!v(MISSING), %!(EXTRA ...), %!v(BADINDEX)).
//
// Arguments are type-erased into a stack array of {pointer, per-type table}; nothing is allocated per
// argument and the whole text is built in one std::string.
//
// A CustomValue<T> type is printed through `static std::string GoString(const T&)` (its default form);
// a pointer that is set prints as &{...} when it points at a record, slice or map, and as the pointee
// otherwise (the peer would print an address there, which says nothing in a log line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/quote.hpp"
#include "base/record.hpp"

namespace base {
namespace gofmt {

// Flags of the directive being printed (the peer's fmtFlags plus width and precision).
struct Flags {
  bool wid_present = false, prec_present = false, minus = false, plus = false, sharp = false, space = false,
       zero = false, plus_v = false, sharp_v = false;
  int wid = 0, prec = 0;
};

// The formatting state of one call: the output and the current directive's flags. The leaf printers
// return false when the verb does not apply to the value; the caller then prints the %!verb(type=value)
// form through BadVerb.
class Printer {
 public:
  explicit Printer(std::string& out) : buf(out) {}
  std::string& buf;
  Flags f;
  bool erroring = false;  // inside a %!verb(...) form: errors print without their methods

  bool Bool(bool v, char32_t verb);
  bool Integer(std::uint64_t v, bool is_signed, char32_t verb);
  bool Float(double v, int size, char32_t verb);
  bool String(std::string_view v, char32_t verb);
  bool ByteSlice(std::string_view v, char32_t verb);  // []byte: v, d, s, x, X, q
  void PadString(std::string_view s);                 // honours width and the minus/zero flags
  void Nil() { buf += "<nil>"; }
  void NilArg(char32_t verb);  // an untyped nil operand: <nil> for %v, else %!verb(<nil>)
  void BadVerbOpen(char32_t verb, std::string_view type_name);
  void BadVerbClose() { buf += ')'; erroring = false; }
  void AppendRune(char32_t r);
};


// --- the value model ---------------------------------------------------------------------------------

template <class T>
struct IsErrorPtr : std::bool_constant<ErrorHandle<T>> {};

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
std::string_view TextOf(const T& v) {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) return v ? std::string_view(v) : std::string_view("<nil>");
  else return std::string_view(v);
}

template <class T>
std::string TypeNameOf(const T& v) {
  if constexpr (IsErrorPtr<T>::value) return v ? std::string(v->TypeName()) : std::string("<nil>");
  else if constexpr (kIsText<T>) return "string";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, Any>) {
    switch (v.v.index()) {
      case 0: return "<nil>";
      case 1: return "bool";
      case 2: return "float64";
      case 3: return "string";
      case 4: return "[]interface {}";
      default: return "map[string]interface {}";
    }
  } else return GoTypeName<T>();
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb);

template <class T>
void BadVerb(Printer& p, const T& v, char32_t verb) {
  p.BadVerbOpen(verb, TypeNameOf(v));
  PrintValue(p, v, U'v');
  p.BadVerbClose();
}

template <class T>
void PrintSequence(Printer& p, const T& seq, char32_t verb) {
  p.buf += '[';
  bool first = true;
  for (const auto& e : seq) {
    if (!first) p.buf += ' ';
    first = false;
    PrintValue(p, e, verb);
  }
  p.buf += ']';
}

template <class M>
void PrintMap(Printer& p, const M& m, char32_t verb) {
  p.buf += "map[";
  bool first = true;
  for (const auto& [k, e] : m) {  // std::map keeps the keys sorted, as the peer sorts them
    if (!first) p.buf += ' ';
    first = false;
    PrintValue(p, k, verb);
    p.buf += ':';
    PrintValue(p, e, verb);
  }
  p.buf += ']';
}

template <Record R>
void PrintRecord(Printer& p, const R& r, char32_t verb) {
  p.buf += '{';
  bool first = true;
  ForEachField<R>([&](const auto& fl) {
    if (!first) p.buf += ' ';
    first = false;
    if (p.f.plus_v) {
      p.buf += fl.name;
      p.buf += ':';
    }
    PrintValue(p, fl.of(r), verb);
  });
  p.buf += '}';
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb) {
  using std::is_same_v;
  if constexpr (CustomValue<T>::value) {
    if (!p.String(CustomValue<T>::GoString(v), verb)) BadVerb(p, v, verb);
  } else if constexpr (is_same_v<T, bool>) {
    if (!p.Bool(v, verb)) BadVerb(p, v, verb);
  } else if constexpr (is_same_v<T, char>) {
    static_assert(sizeof(T) == 0, "pass a char as text or as a sized integer");
  } else if constexpr (std::is_integral_v<T>) {
    if (!p.Integer(static_cast<std::uint64_t>(v), std::is_signed_v<T>, verb)) BadVerb(p, v, verb);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!p.Float(static_cast<double>(v), is_same_v<T, float> ? 32 : 64, verb)) BadVerb(p, v, verb);
  } else if constexpr (kIsText<T>) {
    if (!p.String(TextOf(v), verb)) BadVerb(p, v, verb);
  } else if constexpr (IsErrorPtr<T>::value) {
    if (!v) p.Nil();
    else if (p.erroring) p.buf += v->Error();
    else if (!p.String(v->Error(), verb)) BadVerb(p, v, verb);
  } else if constexpr (is_same_v<T, Bytes>) {
    std::string_view raw(reinterpret_cast<const char*>(v.data()), v.size());
    if (!p.ByteSlice(raw, verb)) PrintSequence(p, v, verb);
  } else if constexpr (IsVector<T>::value) {
    PrintSequence(p, v, verb);
  } else if constexpr (IsStringMap<T>::value) {
    PrintMap(p, v, verb);
  } else if constexpr (IsOptionalList<T>::value) {
    // A list that may be nil prints as the list; nil prints as an empty one, as the peers print it.
    if (v) PrintValue(p, *v, verb);
    else PrintValue(p, typename IsOptionalList<T>::list{}, verb);
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::elem;
    if (!v) {
      if (verb == U'v') p.PadString("<nil>");
      else BadVerb(p, v, verb);
      return;
    }
    if constexpr (Record<E> || IsVector<E>::value || IsStringMap<E>::value) p.buf += '&';
    PrintValue(p, *v, verb);
  } else if constexpr (is_same_v<T, Any>) {
    switch (v.v.index()) {
      case 0: p.Nil(); break;
      case 1: PrintValue(p, std::get<bool>(v.v), verb); break;
      case 2: PrintValue(p, std::get<double>(v.v), verb); break;
      case 3: PrintValue(p, std::get<std::string>(v.v), verb); break;
      case 4: PrintSequence(p, std::get<Any::Array>(v.v), verb); break;
      default: PrintMap(p, std::get<Any::Object>(v.v), verb); break;
    }
  } else if constexpr (Record<T>) {
    PrintRecord(p, v, verb);
  } else {
    static_assert(sizeof(T) == 0, "type outside the record value model");
  }
}

// An operand as the peer's printArg sees it: %T first, then a nil interface (null error, Any holding
// null) as <nil>, then the value.
template <class T>
void PrintArg(Printer& p, const void* raw, char32_t verb) {
  const T& v = *static_cast<const T*>(raw);
  if (verb == U'T') {
    std::string name = TypeNameOf(v);
    p.PadString(name);
    return;
  }
  bool nil_iface = false;
  if constexpr (IsErrorPtr<T>::value) nil_iface = !v;
  else if constexpr (std::is_same_v<T, Any>) nil_iface = v.v.index() == 0;
  if (nil_iface) return p.NilArg(verb);
  PrintValue(p, v, verb);
}

struct ArgType {
  void (*print)(Printer&, const void*, char32_t verb);
  std::string (*type_name)(const void*);  // for %!(EXTRA type=value)
  bool (*is_nil)(const void*);            // a nil interface prints as <nil> alone
  bool (*to_int)(const void*, int&);      // for * width and precision
  bool is_string;                         // Sprint puts no space next to text operands
};

template <class T>
bool ArgIsNil(const void* raw) {
  const T& v = *static_cast<const T*>(raw);
  if constexpr (IsErrorPtr<T>::value) return !v;
  else if constexpr (std::is_same_v<T, Any>) return v.v.index() == 0;
  else return false;
}

template <class T>
bool ArgToInt(const void* raw, int& out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    T v = *static_cast<const T*>(raw);
    if (v > static_cast<T>(1000000) || (std::is_signed_v<T> && v < static_cast<T>(-1000000))) return false;
    out = static_cast<int>(v);
    return true;
  } else {
    (void)raw, (void)out;
    return false;
  }
}

template <class T>
inline constexpr ArgType kArgType{
    &PrintArg<T>,
    [](const void* raw) { return TypeNameOf(*static_cast<const T*>(raw)); },
    &ArgIsNil<T>,
    &ArgToInt<T>,
    kIsText<T>,
};

struct Arg {
  const void* p;
  const ArgType* t;
};

// Character arrays (string literals) print as text up to their terminating NUL.
template <std::size_t N>
void PrintCharArray(Printer& p, const void* raw, char32_t verb) {
  const char* s = static_cast<const char*>(raw);
  std::string_view v(s, strnlen(s, N));
  PrintArg<std::string_view>(p, &v, verb);
}

template <std::size_t N>
inline constexpr ArgType kCharArrayType{
    &PrintCharArray<N>,
    [](const void*) { return std::string("string"); },
    &ArgIsNil<std::string_view>,
    &ArgToInt<std::string_view>,
    true,
};

template <class A>
Arg MakeArg(const A& a) {
  if constexpr (std::is_array_v<A>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<A>>, char>, "only character arrays");
    return Arg{&a, &kCharArrayType<std::extent_v<A>>};
  } else {
    return Arg{&a, &kArgType<A>};
  }
}

// Non-template cores (gofmt.cpp).
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args);
void PrintTo(std::string& out, std::span<const Arg> args);      // fmt.Sprint
void PrintListTo(std::string& out, std::span<const Arg> args);  // fmt.Sprint of a []interface{}

}  // namespace gofmt

// Appends the formatted text to out (for callers that reuse one buffer).
template <class... A>
void AppendSprintf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    gofmt::FormatTo(out, format, {});
  } else {
    const gofmt::Arg arr[] = {gofmt::MakeArg(args)...};
    gofmt::FormatTo(out, format, arr);
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  AppendSprintf(out, format, args...);
  return out;
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const gofmt::Arg arr[] = {gofmt::MakeArg(args)...};
    gofmt::PrintTo(out, arr);
  }
  return out;
}

template <class... A>
std::string SprintList(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    out = "[]";
  } else {
    const gofmt::Arg arr[] = {gofmt::MakeArg(args)...};
    gofmt::PrintListTo(out, arr);
  }
  return out;
}

}  // namespace base

#pragma once
// The option decoder: fills typed option records from free-form maps of the document value
// tree, field by field, with one set of conversion and error rules for every record.
//
// A record declares its keys in one table, next to its fields:
//
//   struct HttpOption {
//     BasicOption Basic;           // embedded: its keys are read from the same map
//     std::string Name;
//     int Port = 0;
//     std::optional<bool> Tls;
//     structure::OrderedMap<std::string, value::Value> Extra;
//     static const structure::Fields<HttpOption>& Fields();
//   };
//   const structure::Fields<HttpOption>& HttpOption::Fields() {
//     static const structure::Fields<HttpOption> f{
//         structure::Embed(&HttpOption::Basic),
//         structure::Field("Name", &HttpOption::Name, R"(proxy:"name")"),
//         structure::Field("Port", &HttpOption::Port, R"(proxy:"port")"),
//         structure::Field("Tls", &HttpOption::Tls, R"(proxy:"tls,omitempty")"),
//         structure::Field("Extra", &HttpOption::Extra, R"(proxy:",remain")"),
//     };
//     return f;
//   }
//
// A tag string holds one `family:"key,options"` item per decoder family; the Decoder's
// TagName picks the family. An empty key means the field's own name, "-" skips the field;
// options are omitempty, squash and remain.
//
// Field types: bool, integers, floating numbers, std::string, Bytes (Base64 text),
// std::vector<E>, std::optional<E> (allocated when the key is present), OrderedMap<K, V>,
// records with a Fields() table (one that also has `static Result<T> FromText(string_view)`
// may be written as a text instead of a map), types that read themselves from text (a
// TextTraits<T> specialisation, below), and value::Value (the source as it is).
//
// Document mode is how the configuration document itself is read: keys match exactly, every
// field is optional, scalars fill text fields with the text as written, YAML 1.1 words
// (yes/no/on/off) fill booleans, and null clears only lists, maps and optionals.
//
// Decoding is reentrant; a Decoder may be shared between threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/structure/ordered_map.hpp"
#include "common/value/value.hpp"

namespace korvel::structure {

using Bytes = std::vector<std::byte>;

struct Options {
  std::string_view TagName;
  bool WeaklyTypedInput = false;
  // Underscores in map keys are read as hyphens before the case-insensitive lookup.
  bool KeyReplacer = false;
  bool DocumentMode = false;
  // Document mode only: after an exact miss, also try keys case-insensitively.
  bool CaseInsensitiveKeys = false;
};

// One parsed tag item.
struct Tag {
  std::string Key;
  bool Present = false;  // the family has an item for this field
  bool Skip = false;
  bool OmitEmpty = false;
  bool Squash = false;
  bool Remain = false;
};
Tag ParseTag(std::string_view tags, std::string_view family);
// Every family's item of a tag string.
std::vector<std::pair<std::string, Tag>> ParseTags(std::string_view tags);

class Decoder;
template <typename T>
class Fields;

// Specialise for types written as text (enumerations, addresses, prefixes):
//   static Result<T> Parse(std::string_view);   // failure text as the type's own parser says
//   static std::string Format(const T&);
//   static std::string_view Name();             // the type name used in messages
template <typename T>
struct TextTraits;

// Receives a record as a tree of values, for rendering (JSON, YAML, text).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Int(int64_t v) = 0;
  virtual void Uint(uint64_t v) = 0;
  virtual void Double(double v) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void BeginList() = 0;
  virtual void EndList() = 0;
  virtual void BeginMap() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void EndMap() = 0;
  // A free-form value of the document tree.
  virtual void Any(const value::Value& v) = 0;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <typename T>
struct IsOrderedMap : std::false_type {};
template <typename K, typename V>
struct IsOrderedMap<OrderedMap<K, V>> : std::true_type {};
template <typename K, typename V, typename C, typename A>
struct IsOrderedMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
concept HasFields = requires {
  T::Fields();
};
template <typename T>
concept TextType = requires(std::string_view s, const T& v) {
  { TextTraits<T>::Parse(s) } -> std::same_as<Result<T>>;
  { TextTraits<T>::Format(v) } -> std::convertible_to<std::string>;
  { TextTraits<T>::Name() } -> std::convertible_to<std::string_view>;
};

// A record with `static Result<T> FromText(std::string_view)`.
template <typename T>
concept RecordFromText = requires(std::string_view s) {
  { T::FromText(s) } -> std::same_as<Result<T>>;
};

template <typename M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, bool>)
    return "bool";
  else if constexpr (std::is_same_v<M, Bytes>)
    return "[]uint8";
  else if constexpr (TextType<M>)
    return std::string(TextTraits<M>::Name());
  else if constexpr (std::is_integral_v<M>) {
    std::string s = std::is_signed_v<M> ? "int" : "uint";
    return s + std::to_string(sizeof(M) * 8);
  } else if constexpr (std::is_floating_point_v<M>)
    return sizeof(M) == 4 ? "float32" : "float64";
  else if constexpr (std::is_same_v<M, std::string>)
    return "string";
  else if constexpr (std::is_same_v<M, value::Value>)
    return "interface {}";
  else if constexpr (IsOptional<M>::value)
    return "*" + TypeName<typename M::value_type>();
  else if constexpr (IsVector<M>::value)
    return "[]" + TypeName<typename M::value_type>();
  else if constexpr (IsOrderedMap<M>::value)
    return "map[" + TypeName<std::remove_const_t<typename M::value_type::first_type>>() + "]" +
           TypeName<typename M::value_type::second_type>();
  else if constexpr (HasFields<M>)
    return "struct";
  else
    return "unknown";
}

}  // namespace detail

// Field descriptor of record T, built by Field/Embed below.
template <typename T>
struct FieldDef {
  std::string Name;
  std::string Tags;
  bool Embedded = false;
  // Decodes one value into the field (Field) or reads the record's keys from the same map
  // (Embed, squash).
  std::function<Status(const Decoder&, const std::string& path, const value::Value&, T&)> decode;
  std::function<void(T&)> reset;
  std::function<void(const Decoder&, const std::string& path, const value::Value& map,
                     std::vector<bool>& used, T&, std::vector<Error>& errors,
                     std::vector<std::string>& unset)>
      squash;
  // For remain fields: stores one leftover entry.
  std::function<Status(const Decoder&, const std::string& path, const value::Value& key,
                       const value::Value& val, T&)>
      remain;
  // Writes the field: one key and value, or for embedded/squashed/remain fields their keys.
  std::function<void(const T&, Sink&, std::string_view family, bool inlineKeys)> encode;
  bool isRecord = false;
  std::vector<std::pair<std::string, Tag>> parsed;

  const Tag& tagFor(std::string_view family) const {
    static const Tag kNone;
    for (const auto& [fam, tag] : parsed)
      if (fam == family) return tag;
    return kNone;
  }
};

template <typename T>
class Fields {
 public:
  Fields(std::initializer_list<FieldDef<T>> defs) : defs_(defs) {}
  const std::vector<FieldDef<T>>& defs() const { return defs_; }

 private:
  std::vector<FieldDef<T>> defs_;
};

class Decoder {
 public:
  explicit Decoder(Options opts) : opts_(opts) {}
  const Options& options() const { return opts_; }

  // The same decoder, naming the place of the map in the document in its error locations:
  // with "proxy-groups[3]", a bad interval reads "... (at proxy-groups[3].interval, line 40,
  // column 15)". The message texts themselves do not change.
  Decoder WithContext(std::string context) const {
    Decoder d(*this);
    d.context_ = std::move(context);
    return d;
  }

  // Decodes a map into record T. The result error's text is every collected failure,
  // joined by "," (document mode: by line feeds).
  template <typename T>
  Status Decode(const value::Value& src, T& out) const {
    return DecodeAt("", src, out);
  }
  template <typename T>
  Status DecodeAt(const std::string& path, const value::Value& src, T& out) const;

  // Conversions, one per target kind (public for the templates below).
  Status decodeBool(const std::string& path, const value::Value& v, bool& out) const;
  Status decodeInt(const std::string& path, const value::Value& v, int64_t& out, int bits,
                   std::string_view typeName) const;
  Status decodeUint(const std::string& path, const value::Value& v, uint64_t& out, int bits,
                    std::string_view typeName) const;
  Status decodeFloat(const std::string& path, const value::Value& v, double& out,
                     std::string_view typeName) const;
  Status decodeString(const std::string& path, const value::Value& v, std::string& out) const;
  Status decodeBytes(const std::string& path, const value::Value& v, Bytes& out) const;
  // Text rule for types that parse themselves.
  Result<std::string> textOf(const std::string& path, const value::Value& v,
                             std::string_view typeName) const;
  Error parseFailure(const std::string& path, const value::Value& v, std::string_view typeName,
                     const Error& cause) const;
  Error mismatch(const std::string& path, const value::Value& v, std::string_view typeName) const;
  Error notList(const std::string& path, const value::Value& v, std::string_view typeName) const;
  Error notMap(const std::string& path, const value::Value& v, std::string_view typeName) const;
  Error nullElement(const std::string& path, const value::Value& v) const;
  // Adds where it happened: the line and column, and in document mode the key path.
  Error located(const std::string& path, const value::Value& v, Error err) const;
  Error join(std::vector<Error> errors) const;
  // Index of the map entry that holds `key`, or -1.
  int findKey(const value::Node& map, std::string_view key) const;
  std::string fieldPath(const std::string& path, std::string_view key) const {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

 private:
  Options opts_;
  std::string context_;
};

// ---- implementation of the templates ----

template <typename M>
Status DecodeValue(const Decoder& d, const std::string& path, const value::Value& v, M& out);

template <typename T>
void decodeRecordFields(const Decoder& d, const std::string& path, const value::Value& map,
                        std::vector<bool>& used, T& out, std::vector<Error>& errors,
                        std::vector<std::string>& unset, const FieldDef<T>** remainField) {
  const auto& defs = T::Fields().defs();
  const value::Node& m = map.node();
  for (const FieldDef<T>& f : defs) {
    const Tag& tag = f.tagFor(d.options().TagName);
    if (tag.Skip) continue;
    if (f.Embedded || tag.Squash) {
      if (!f.squash) {
        errors.push_back(Error(Sprintf("%s: unsupported type for squash: %s", path, f.Name)));
        continue;
      }
      f.squash(d, path, map, used, out, errors, unset);
      continue;
    }
    if (tag.Remain) {
      if (remainField) *remainField = &f;
      continue;
    }
    std::string_view key = tag.Key.empty() ? std::string_view(f.Name) : std::string_view(tag.Key);
    int idx = d.findKey(m, key);
    if (idx < 0) {
      if (!tag.OmitEmpty && !d.options().DocumentMode) unset.push_back(std::string(key));
      continue;
    }
    used[idx] = true;
    const value::Entry& e = m.Entries()[idx];
    Status st = f.decode(d, d.fieldPath(path, key), map.Child(e.value), out);
    if (!st) errors.push_back(st.error());
  }
}

template <typename T>
Status DecodeRecord(const Decoder& d, const std::string& path, const value::Value& v, T& out) {
  const value::Node& m = v.node();
  if (!m.IsMap()) return Fail(d.notMap(path, v, "struct"));
  for (const value::Entry* e = m.Entries(); e != m.EntriesEnd(); ++e) {
    if (!e->key.IsScalar()) {
      return Fail(d.located(path, v,
                            Error(Sprintf("'%s' needs a map with string keys, has '%s' keys", path,
                                          value::KindName(e->key.kind())))));
    }
  }
  std::vector<bool> used(m.Size(), false);
  std::vector<Error> errors;
  std::vector<std::string> unset;
  const FieldDef<T>* remain = nullptr;
  decodeRecordFields(d, path, v, used, out, errors, unset, &remain);
  if (remain != nullptr) {
    for (uint32_t i = 0; i < m.Size(); ++i) {
      if (used[i]) continue;
      const value::Entry& e = m.Entries()[i];
      Status st = remain->remain(d, path, v.Child(e.key), v.Child(e.value), out);
      if (!st) errors.push_back(st.error());
    }
  }
  if (!unset.empty()) {
    std::string names;
    for (const auto& n : unset) names += (names.empty() ? "" : ", ") + n;
    errors.push_back(d.located(path, v, Error(Sprintf("'%s' has unset fields: %s", path, names))));
  }
  if (errors.empty()) return Ok();
  return Fail(d.join(std::move(errors)));
}

template <typename M>
Status DecodeValue(const Decoder& d, const std::string& path, const value::Value& v, M& out) {
  using namespace detail;
  const value::Node& n = v.node();
  const bool doc = d.options().DocumentMode;
  if (n.IsNull() && !std::is_same_v<M, value::Value>) {
    if (!doc || IsVector<M>::value || IsOptional<M>::value || IsOrderedMap<M>::value ||
        std::is_same_v<M, Bytes>) {
      out = M{};
    }
    return Ok();
  }
  if constexpr (std::is_same_v<M, value::Value>) {
    out = v;
    return Ok();
  } else if constexpr (IsOptional<M>::value) {
    if (!out) out.emplace();
    return DecodeValue(d, path, v, *out);
  } else if constexpr (TextType<M>) {
    auto text = d.textOf(path, v, TextTraits<M>::Name());
    if (!text) return Fail(text.error());
    auto parsed = TextTraits<M>::Parse(*text);
    if (!parsed) return Fail(d.parseFailure(path, v, TextTraits<M>::Name(), parsed.error()));
    out = std::move(*parsed);
    return Ok();
  } else if constexpr (std::is_same_v<M, bool>) {
    return d.decodeBool(path, v, out);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t x = 0;
    if (Status st = d.decodeInt(path, v, x, sizeof(M) * 8, TypeName<M>()); !st) return st;
    out = static_cast<M>(x);
    return Ok();
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t x = 0;
    if (Status st = d.decodeUint(path, v, x, sizeof(M) * 8, TypeName<M>()); !st) return st;
    out = static_cast<M>(x);
    return Ok();
  } else if constexpr (std::is_floating_point_v<M>) {
    double x = 0;
    if (Status st = d.decodeFloat(path, v, x, TypeName<M>()); !st) return st;
    out = static_cast<M>(x);
    return Ok();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return d.decodeString(path, v, out);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return d.decodeBytes(path, v, out);
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    if (!n.IsList()) return Fail(d.notList(path, v, TypeName<M>()));
    M result;
    result.reserve(n.Size());
    std::vector<Error> errors;
    for (uint32_t i = 0; i < n.Size(); ++i) {
      std::string p = path + "[" + std::to_string(i) + "]";
      value::Value item = v.Child(n[i]);
      E elem{};
      // A null element has no meaning in a list of scalars; weak typing reads it as zero.
      if (n[i].IsNull() && (doc || !d.options().WeaklyTypedInput) && !IsVector<E>::value &&
          !IsOrderedMap<E>::value && !HasFields<E> && !std::is_same_v<E, value::Value>) {
        errors.push_back(d.nullElement(p, item));
        continue;
      }
      Status st = DecodeValue(d, p, item, elem);
      if (!st) {
        errors.push_back(st.error());
        continue;
      }
      result.push_back(std::move(elem));
    }
    if (!errors.empty()) return Fail(d.join(std::move(errors)));
    out = std::move(result);
    return Ok();
  } else if constexpr (IsOrderedMap<M>::value) {
    using K = std::remove_const_t<typename M::value_type::first_type>;
    using V = typename M::value_type::second_type;
    if (!n.IsMap()) return Fail(d.notMap(path, v, TypeName<M>()));
    M result;
    std::vector<Error> errors;
    for (const value::Entry* e = n.Entries(); e != n.EntriesEnd(); ++e) {
      K key{};
      value::Value kv = v.Child(e->key);
      std::string keyText = e->key.IsScalar() ? std::string(e->key.Text()) : "";
      std::string p = path + "[" + keyText + "]";
      if (Status st = DecodeValue(d, p, kv, key); !st) {
        errors.push_back(d.located(p, kv, Error(Sprintf("filed %s invalid", p))));
        continue;
      }
      V val{};
      if (Status st = DecodeValue(d, p, v.Child(e->value), val); !st) {
        errors.push_back(st.error());
        continue;
      }
      if constexpr (requires { result.Set(std::move(key), std::move(val)); }) {
        result.Set(std::move(key), std::move(val));
      } else {
        result[std::move(key)] = std::move(val);
      }
    }
    if (!errors.empty()) return Fail(d.join(std::move(errors)));
    out = std::move(result);
    return Ok();
  } else if constexpr (HasFields<M>) {
    // A record that may also be written as one text.
    if constexpr (RecordFromText<M>) {
      if (n.IsScalar()) {
        auto text = d.textOf(path, v, TypeName<M>());
        if (!text) return Fail(text.error());
        auto parsed = M::FromText(*text);
        if (!parsed) return Fail(d.parseFailure(path, v, TypeName<M>(), parsed.error()));
        out = std::move(*parsed);
        return Ok();
      }
    }
    if (!n.IsMap()) return Fail(d.notMap(path, v, TypeName<M>()));
    return DecodeRecord(d, path, v, out);
  } else {
    static_assert(sizeof(M) == 0, "structure: type not supported by the option decoder");
  }
}

template <typename T>
Status Decoder::DecodeAt(const std::string& path, const value::Value& src, T& out) const {
  if constexpr (detail::HasFields<T>) {
    if (src.node().IsNull() && !opts_.DocumentMode) {
      out = T{};
      return Ok();
    }
    return DecodeRecord(*this, path, src, out);
  } else {
    return DecodeValue(*this, path, src, out);
  }
}

std::string EncodeBase64(const Bytes& bytes);

template <typename M>
void EncodeValue(const M& v, Sink& out, std::string_view family);

template <typename T>
void EncodeRecordFields(const T& obj, Sink& out, std::string_view family) {
  for (const FieldDef<T>& f : T::Fields().defs()) {
    const Tag& tag = f.tagFor(family);
    if (tag.Skip) continue;
    if (f.Embedded || tag.Squash || tag.Remain) {
      f.encode(obj, out, family, true);
      continue;
    }
    out.Key(tag.Key.empty() ? std::string_view(f.Name) : std::string_view(tag.Key));
    f.encode(obj, out, family, false);
  }
}

template <typename M>
void EncodeValue(const M& v, Sink& out, std::string_view family) {
  using namespace detail;
  if constexpr (std::is_same_v<M, value::Value>) {
    out.Any(v);
  } else if constexpr (IsOptional<M>::value) {
    if (v) {
      EncodeValue(*v, out, family);
    } else {
      out.Null();
    }
  } else if constexpr (TextType<M>) {
    out.String(TextTraits<M>::Format(v));
  } else if constexpr (std::is_same_v<M, bool>) {
    out.Bool(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    out.Int(v);
  } else if constexpr (std::is_integral_v<M>) {
    out.Uint(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    out.Double(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out.String(v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    out.String(EncodeBase64(v));
  } else if constexpr (IsVector<M>::value) {
    out.BeginList();
    for (const auto& e : v) EncodeValue(e, out, family);
    out.EndList();
  } else if constexpr (IsOrderedMap<M>::value) {
    out.BeginMap();
    for (const auto& [k, x] : v) {
      if constexpr (std::is_same_v<std::remove_const_t<std::decay_t<decltype(k)>>, std::string>) {
        out.Key(k);
      } else if constexpr (TextType<std::remove_const_t<std::decay_t<decltype(k)>>>) {
        out.Key(TextTraits<std::remove_const_t<std::decay_t<decltype(k)>>>::Format(k));
      } else {
        out.Key(std::to_string(k));
      }
      EncodeValue(x, out, family);
    }
    out.EndMap();
  } else if constexpr (HasFields<M>) {
    out.BeginMap();
    EncodeRecordFields(v, out, family);
    out.EndMap();
  } else {
    static_assert(sizeof(M) == 0, "structure: type not supported by the encoder");
  }
}

// Renders a record (or any supported value) with the keys of one tag family.
template <typename T>
void Encode(const T& v, Sink& out, std::string_view family) {
  EncodeValue(v, out, family);
}

// A field named `name` (its own key when the tag gives none).
template <typename T, typename M>
FieldDef<T> Field(std::string name, M T::*member, std::string tags = {}) {
  FieldDef<T> f;
  f.Name = std::move(name);
  f.Tags = std::move(tags);
  f.parsed = ParseTags(f.Tags);
  f.decode = [member](const Decoder& d, const std::string& path, const value::Value& v, T& obj) {
    return DecodeValue(d, path, v, obj.*member);
  };
  f.reset = [member](T& obj) { obj.*member = M{}; };
  f.encode = [member](const T& obj, Sink& out, std::string_view family, bool inlineKeys) {
    if (!inlineKeys) {
      EncodeValue(obj.*member, out, family);
      return;
    }
    if constexpr (detail::HasFields<M>) {
      EncodeRecordFields(obj.*member, out, family);
    } else if constexpr (detail::IsOrderedMap<M>::value) {
      for (const auto& [k, x] : obj.*member) {
        if constexpr (std::is_same_v<std::remove_const_t<std::decay_t<decltype(k)>>, std::string>) {
          out.Key(k);
          EncodeValue(x, out, family);
        }
      }
    }
  };
  if constexpr (detail::HasFields<M>) {
    f.isRecord = true;
    f.squash = [member](const Decoder& d, const std::string& path, const value::Value& map,
                        std::vector<bool>& used, T& obj, std::vector<Error>& errors,
                        std::vector<std::string>& unset) {
      decodeRecordFields(d, path, map, used, obj.*member, errors, unset,
                         static_cast<const FieldDef<M>**>(nullptr));
    };
  }
  if constexpr (detail::IsOrderedMap<M>::value) {
    f.remain = [member](const Decoder& d, const std::string& path, const value::Value& key,
                        const value::Value& val, T& obj) -> Status {
      using K = std::remove_const_t<typename M::value_type::first_type>;
      using V = typename M::value_type::second_type;
      K k{};
      if (Status st = DecodeValue(d, path, key, k); !st) return st;
      V x{};
      if (Status st = DecodeValue(d, d.fieldPath(path, key.node().Text()), val, x); !st) return st;
      if constexpr (requires { (obj.*member).Set(std::move(k), std::move(x)); }) {
        (obj.*member).Set(std::move(k), std::move(x));
      } else {
        (obj.*member)[std::move(k)] = std::move(x);
      }
      return Ok();
    };
  }
  return f;
}

// An embedded record: its fields are read from the same map, whatever the tag family.
template <typename T, typename M>
FieldDef<T> Embed(M T::*member) {
  static_assert(detail::HasFields<M>, "structure::Embed needs a record with Fields()");
  FieldDef<T> f = Field<T, M>("", member, "");
  f.Embedded = true;
  return f;
}

// Decoders used by the engine's option maps.
Decoder ProxyDecoder();     // tag "proxy", weak, '_' read as '-'
Decoder InboundDecoder();   // tag "inbound", weak, '_' read as '-'
Decoder ProviderDecoder();  // tag "provider", weak
Decoder GroupDecoder();     // tag "group", weak

// Standard Base64 with padding; nullopt on any malformed input.
std::optional<Bytes> DecodeBase64(std::string_view text);

}  // namespace korvel::structure

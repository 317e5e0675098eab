/*
 * Gives the configuration fuzz targets two ways to exercise a parsed document. Walk reads the
 * nodes directly through their accessors, while DecodeOptions pushes a value through two decoders
 * into a FuzzOption, whose static field table ties members to their tags. Neither passes judgement
 * on the input: a refused value is a normal outcome, so a fault shows up only as a crash or a
 * sanitizer report.
 */
#pragma once
// An option record with one field of every kind the option decoder supports, so the fuzz
// targets drive every conversion over whatever the document readers produce.

#include <optional>
#include <string>
#include <vector>

#include "common/structure/structure.hpp"

namespace korvel::fuzz {

struct FuzzInner {
  std::string Text;
  int Number = 0;
  static const structure::Fields<FuzzInner>& Fields() {
    static const structure::Fields<FuzzInner> f{
        structure::Field("Text", &FuzzInner::Text, R"(proxy:"text,omitempty")"),
        structure::Field("Number", &FuzzInner::Number, R"(proxy:"number,omitempty")"),
    };
    return f;
  }
};

struct FuzzOption {
  FuzzInner Inner;
  std::string Name;
  int Port = 0;
  uint16_t Small = 0;
  int8_t Tiny = 0;
  uint64_t Big = 0;
  bool Flag = false;
  double Ratio = 0;
  structure::Bytes Key;
  std::vector<std::string> List;
  std::vector<std::vector<int>> Nested;
  std::optional<FuzzInner> Maybe;
  structure::OrderedMap<std::string, int> Counts;
  structure::OrderedMap<std::string, value::Value> Rest;
  static const structure::Fields<FuzzOption>& Fields() {
    using T = FuzzOption;
    // Built on the first call and shared by all later ones, so a new member is decoded only once
    // it is also listed here.
    static const structure::Fields<T> f{
        structure::Embed(&T::Inner),
        structure::Field("Name", &T::Name, R"(proxy:"name")"),
        structure::Field("Port", &T::Port, R"(proxy:"port,omitempty")"),
        structure::Field("Small", &T::Small, R"(proxy:"small,omitempty")"),
        structure::Field("Tiny", &T::Tiny, R"(proxy:"tiny,omitempty")"),
        structure::Field("Big", &T::Big, R"(proxy:"big,omitempty")"),
        structure::Field("Flag", &T::Flag, R"(proxy:"flag,omitempty")"),
        structure::Field("Ratio", &T::Ratio, R"(proxy:"ratio,omitempty")"),
        structure::Field("Key", &T::Key, R"(proxy:"key,omitempty")"),
        structure::Field("List", &T::List, R"(proxy:"list,omitempty")"),
        structure::Field("Nested", &T::Nested, R"(proxy:"nested,omitempty")"),
        structure::Field("Maybe", &T::Maybe, R"(proxy:"maybe,omitempty")"),
        structure::Field("Counts", &T::Counts, R"(proxy:"counts,omitempty")"),
        structure::Field("Rest", &T::Rest, R"(proxy:",remain")"),
    };
    return f;
  }
};

// Touches every node: kinds, texts, number helpers and positions.
inline size_t Walk(const value::Document& doc, const value::Node& n, size_t budget) {
  // The budget counts nodes over the whole walk, not depth: with 3, a list of five scalars spends
  // one on itself and two on its first items, and the remaining calls return 0 at once.
  if (budget == 0) return 0;
  --budget;
  (void)doc.Where(n);
  (void)value::KindName(n.kind());
  if (n.IsScalar()) {
    (void)n.AsInt64();
    (void)n.AsUint64();
    (void)n.AsDouble();
    // The volatile store keeps the optimiser from dropping the read of the text.
    volatile size_t len = n.Text().size();
    (void)len;
  } else if (n.IsList()) {
    for (const value::Node& c : n) budget = Walk(doc, c, budget);
  } else {
    for (const value::Entry* e = n.Entries(); e != n.EntriesEnd(); ++e) {
      budget = Walk(doc, e->key, budget);
      budget = Walk(doc, e->value, budget);
    }
  }
  return budget;
}

// Decodes a value with each of the engine's decoders.
inline void DecodeOptions(const value::Value& v) {
  for (const auto& d : {structure::ProxyDecoder(), structure::GroupDecoder()}) {
    // A fresh record for each decoder, so nothing the first one filled in carries over to the
    // second.
    FuzzOption o;
    auto st = d.Decode(v, o);
    if (!st) (void)st.error().Text();
  }
}

}  // namespace korvel::fuzz

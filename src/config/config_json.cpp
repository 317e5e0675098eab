/*
 * Turns configuration records and document values into Boost.JSON values and decodes records back
 * from them. structure::Encode walks a record and reports it as events to a sink, which builds
 * nested containers on a stack; free-form values met on the way go through the recursive
 * ValueToJson. The way back has no walker of its own: the JSON value is serialized and the text
 * goes to the ordinary JSON decoder.
 */
#include "config/config_json.hpp"

#include <boost/json.hpp>
#include <cmath>

namespace korvel::config {

namespace {

// The stack holds the containers still open, innermost last. A finished value goes into the
// innermost one, or becomes the result when none is open.
class JsonSink final : public structure::Sink {
 public:
  void Null() override { put(nullptr); }
  void Bool(bool b) override { put(b); }
  void Int(int64_t v) override { put(v); }
  void Uint(uint64_t v) override { put(v); }
  void Double(double v) override { put(v); }
  void String(std::string_view s) override { put(boost::json::string(s)); }
  void BeginList() override { stack_.push_back(Frame{boost::json::array(), {}}); }
  void EndList() override { close(); }
  void BeginMap() override { stack_.push_back(Frame{boost::json::object(), {}}); }
  // The key waits in its own map's frame, so keys of a nested map cannot overwrite it. A map must
  // be open.
  void Key(std::string_view key) override { stack_.back().key.assign(key); }
  void EndMap() override { close(); }
  void Any(const value::Value& v) override { put(ValueToJson(v.node())); }

  boost::json::value Take() { return std::move(result_); }

 private:
  struct Frame {
    boost::json::value v;
    std::string key;
  };
  void put(boost::json::value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.v.is_array()) {
      f.v.get_array().push_back(std::move(v));
    } else {
      f.v.get_object()[f.key] = std::move(v);
    }
  }
  void close() {
    // Moved out before the pop destroys the frame; put then files it under the key its parent
    // still holds.
    boost::json::value v = std::move(stack_.back().v);
    stack_.pop_back();
    put(std::move(v));
  }
  std::vector<Frame> stack_;
  boost::json::value result_;
};

}  // namespace

boost::json::value ValueToJson(const value::Node& n) {
  switch (n.kind()) {
    case value::Kind::kNull:
      return nullptr;
    case value::Kind::kBool:
      return n.Bool();
    case value::Kind::kInt: {
      // The order keeps integers exact where possible: 18446744073709551615 fails as int64 but
      // fits uint64, and one more than that becomes a double.
      if (auto i = n.AsInt64()) return *i;
      if (auto u = n.AsUint64()) return *u;
      if (auto d = value::ParseDouble(n.Text())) return *d;
      return boost::json::string(n.Text());
    }
    case value::Kind::kFloat: {
      auto d = n.AsDouble();
      if (d && std::isfinite(*d)) return *d;
      return boost::json::string(n.Text());
    }
    case value::Kind::kString:
      return boost::json::string(n.Text());
    case value::Kind::kList: {
      boost::json::array a;
      a.reserve(n.Size());
      for (const value::Node& item : n) a.push_back(ValueToJson(item));
      return a;
    }
    case value::Kind::kMap: {
      boost::json::object o;
      o.reserve(n.Size());
      for (const value::Entry* e = n.Entries(); e != n.EntriesEnd(); ++e) {
        // A list or map used as a key becomes its JSON text: the key [1, 2] turns into "[1,2]".
        std::string key = e->key.IsScalar() ? std::string(e->key.Text())
                                            : boost::json::serialize(ValueToJson(e->key));
        // Keys with the same text, such as 1 and "1", share one member, and the later value wins.
        o[key] = ValueToJson(e->value);
      }
      return o;
    }
  }
  return nullptr;
}

Result<RawConfig> RawConfigFromJson(const boost::json::value& v) {
  return UnmarshalRawConfigJSON(boost::json::serialize(v));
}

boost::json::value RawConfigToJson(const RawConfig& cfg) {
  JsonSink sink;
  structure::Encode(cfg, sink, "json");
  return sink.Take();
}

}  // namespace korvel::config

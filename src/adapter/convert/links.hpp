#pragma once
// Inside ConvertsV2Ray: the maps of one conversion, built into one value document, and the
// scheme readers that add to them (links.cpp; vshare.cpp for VMess and VLESS).

#include <string>
#include <string_view>
#include <vector>

#include "adapter/convert/converter.hpp"
#include "adapter/convert/url.hpp"
#include "common/value/value.hpp"

namespace korvel::convert {

// One proxy map under construction; keys keep the order they were first set in.
class MapOut {
 public:
  explicit MapOut(value::Builder& b) : b_(b) {}
  void Set(std::string_view key, value::Node v);
  void Str(std::string_view key, std::string_view text) { Set(key, b_.String(text)); }
  // Only a non-empty text.
  void StrIf(std::string_view key, std::string_view text) {
    if (!text.empty()) Str(key, text);
  }
  void Bool(std::string_view key, bool v) { Set(key, b_.Bool(v)); }
  void Int(std::string_view key, int64_t v) { Set(key, b_.Int(v)); }
  void List(std::string_view key, const std::vector<std::string>& items);
  // The text split at ",", when not empty.
  void CommaList(std::string_view key, std::string_view text);
  value::Node Build() const { return b_.Map(entries_); }
  value::Builder& builder() const { return b_; }

 private:
  value::Builder& b_;
  std::vector<value::Entry> entries_;
};

class Links {
 public:
  // Reads one line (trimmed, not empty); a link it recognises adds one map or more.
  void Add(std::string_view line);
  size_t Count() const { return maps_.size(); }
  // The list of maps as a value tree. Once.
  value::Value Finish();

  // For the scheme readers.
  value::Builder& builder() { return b_; }
  NameTable& names() { return names_; }
  void Append(const MapOut& m) { maps_.push_back(m.Build()); }

 private:
  value::Builder b_;
  NameTable names_;
  std::vector<value::Node> maps_;
};

std::string Lower(std::string_view s);
// strconv.ParseBool's words: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

// The gRPC transport's one setting, "grpc-opts".
void GrpcOpts(MapOut& m, std::string_view serviceName);
// "client-fingerprint": the link's "fp", else "chrome".
void ClientFingerprint(MapOut& m, const Query& q);

// vshare.cpp
void AddVmess(Links& links, std::string_view line, std::string_view body);
void AddVless(Links& links, std::string_view line);

}  // namespace korvel::convert

#pragma once
// Rule-set files to strategies: plain text (one entry per line), YAML (a "payload:" or
// "rules:" list, read one line at a time so that a file of a million entries is never a
// document tree), and the binary "qbx" form (one Zstandard stream holding a small header and
// the set's binary form), which the domain and ipcidr behaviours also write.
//
// qbx layout after decompression (integers big-endian): "QBX" and version 1; the behaviour
// byte (0 domain, 1 ipcidr); int64 entry count; int64 length of an extra block, then the block
// (skipped); then the domain-set or address-set binary form.
//
// Pure functions over bytes; blocking only as long as the work itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rules/provider/strategy.hpp"

namespace korvel::rules::provider {

inline const Error kErrNoPayload{"file must have a `payload` field"};
inline const Error kErrQbxMagic{"invalid QbxMagic bytes"};
inline const Error kErrQbxBehavior{"invalid behavior"};
inline const Error kErrQbxLength{"length is invalid"};
inline const Error kErrUnexpectedEOF{"unexpected EOF"};
// A qbx stream expands past this many bytes: refused as it is being decompressed.
inline constexpr uint64_t kMaxQbxDecompressed = uint64_t{1} << 30;
inline const Error kErrQbxTooLarge{"qbx content exceeds 1 GiB when decompressed"};

// Resets the strategy and fills it from the bytes in the given format.
Status ParseRules(std::string_view bytes, RuleFormat format, RuleStrategy& s);

Status ParseTextRules(std::string_view bytes, RuleStrategy& s);
Status ParseYamlRules(std::string_view bytes, RuleStrategy& s);
// limit: the decompressed size allowed (tests and fuzzing use less).
Status ParseQbxRules(std::string_view bytes, RuleStrategy& s,
                     uint64_t limit = kMaxQbxDecompressed);

// The qbx file of a filled domain or ipcidr strategy.
Result<std::string> WriteQbxFile(const RuleStrategy& s);

// Decompresses one Zstandard stream (any number of frames), refusing more than `limit` bytes
// of output and a stream that ends inside a frame.
Result<std::string> ZstdDecompress(std::string_view in, uint64_t limit = kMaxQbxDecompressed);

// The YAML reader's per-line step, apart for tests and the fuzzer. The header is the single
// line that introduces the list; after it, each line decodes together with the header.
class YamlLineReader {
 public:
  // Whether the line (alone, with a probe item) is a list header; remembers it if so.
  bool TryHeader(std::string_view line);
  bool HasHeader() const { return !header_.empty(); }
  // The item of a line after the header: empty when the line holds none (or does not decode).
  std::string Item(std::string_view line) const;
  // The same through the full decoder only (what the fast path must agree with).
  std::string DecodedItem(std::string_view line) const;
  // The fast path alone: nullopt when it cannot tell and the decoder must.
  std::optional<std::string_view> FastItem(std::string_view line) const;

 private:
  std::string header_;
  bool plainHeader_ = false;  // "payload:" or "rules:" at the start of its line
};

}  // namespace korvel::rules::provider

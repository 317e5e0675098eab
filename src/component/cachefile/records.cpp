/*
 * Turns the two cache records into MessagePack maps and back. Encoding fills a json object and
 * serializes it, with the time packed by encodeTime. Decoding lets nlohmann's SAX parser drive
 * mapReader, which stores the wanted fields in an array owned by the decoder; the decoder then
 * checks lengths and passes the time to decodeTime. Fields absent from the map keep their
 * defaults, and a failure at any stage returns an error instead of a partly filled record.
 */
#include "component/cachefile/records.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/format.hpp"

namespace korvel::cachefile {

namespace {

using json = nlohmann::json;
// nlohmann keeps the signed type byte as an unsigned subtype, so -1 is compared as 0xff.
constexpr uint8_t kTimestampExt = 0xff;  // MessagePack extension type -1
// Counts the outer map too. nlohmann's MessagePack reader recurses per container, so this also
// bounds stack use on hostile nesting.
constexpr int kMaxDepth = 32;

// Appends the low `bytes` bytes of v, highest first: 0x0102 in 4 bytes becomes 00 00 01 02.
void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Does no bounds check; decodeTime picks offsets and widths according to the payload size.
uint64_t getBE(const std::vector<uint8_t>& in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[off + i];
  return v;
}

// The smallest of the three timestamp forms that holds the time.
json encodeTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Division truncates toward zero, but the format needs nanoseconds from 0 to 999999999. For 500
  // ns after -86400 s it gives -86399 and -999999500; borrowing one second restores -86400 and
  // 500.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  std::vector<uint8_t> b;
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && (static_cast<uint64_t>(sec) >> 32) == 0) {
      putBE(b, static_cast<uint64_t>(sec), 4);
    } else {
      // Seconds take the low 34 bits and nanoseconds the upper 30, which suffice because 999999999
      // is below 2^30.
      putBE(b, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
    }
  } else {
    // Here the nanoseconds come first, then the seconds as 64-bit two's complement, so times
    // before 1970 survive.
    putBE(b, static_cast<uint64_t>(nsec), 4);
    putBE(b, static_cast<uint64_t>(sec), 8);
  }
  return json::binary(std::move(b), kTimestampExt);
}

Result<TimePoint> decodeTime(const json::binary_t& b) {
  if (!b.has_subtype() || b.subtype() != kTimestampExt) {
    return Fail("time is not a timestamp extension");
  }
  int64_t sec = 0;
  int64_t nsec = 0;
  switch (b.size()) {
    case 4:
      sec = static_cast<int64_t>(getBE(b, 0, 4));
      break;
    case 8: {
      uint64_t v = getBE(b, 0, 8);
      nsec = static_cast<int64_t>(v >> 34);
      sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      nsec = static_cast<int64_t>(getBE(b, 0, 4));
      // The cast back to signed restores negative seconds.
      sec = static_cast<int64_t>(getBE(b, 4, 8));
      break;
    default:
      return Fail(Sprintf("timestamp of %d bytes", b.size()));
  }
  if (nsec >= 1'000'000'000) return Fail("timestamp nanoseconds out of range");
  // Times the clock cannot hold (beyond about ±292 years around 1970) are refused.
  constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000 - 1;
  if (sec > kMaxSec || sec < -kMaxSec) return Fail("timestamp out of range");
  auto d = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
}

// Reads one MessagePack map into named fields without building a document. Fields it does
// not know are skipped, whatever they hold; known fields of the wrong kind are an error.
class mapReader {
 public:
  // One wanted key and its expected kind. After a run, Text or Bin is set if the key was present;
  // if neither is, the key was missing.
  struct Field {
    std::string_view Name;
    enum Kind { kString, kBinary } Want;
    std::optional<std::string> Text;
    std::optional<json::binary_t> Bin;
  };
  // Borrows the array, which must outlive the reader; results are written straight into it.
  explicit mapReader(std::span<Field> fields) : fields_(fields) {}

  Status Run(std::span<const uint8_t> bytes) {
    bool ok = false;
    try {
      // The final true makes the parser reject bytes left after the map.
      ok = json::sax_parse(bytes.begin(), bytes.end(), this, json::input_format_t::msgpack, true);
    } catch (const std::exception& e) {
      return Fail(Sprintf("msgpack: %s", e.what()));
    }
    if (!ok || !err_.empty()) return Fail(err_.empty() ? "msgpack: malformed" : err_);
    if (!sawMap_) return Fail("msgpack: not a map");
    return Ok();
  }

  // The SAX interface nlohmann's parser drives.
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  // A string inside a nested value belongs to a skipped field, so scalar() passes over it; outside
  // any map it is an error. When a known key repeats, the last value wins.
  bool string(json::string_t& s) {
    if (!top()) return scalar();
    Field* f = current();
    if (f && f->Want != Field::kString) return fail("field %s: want binary, got string");
    if (f) f->Text = std::move(s);
    return true;
  }
  // Plain binary and extension values both arrive here, differing in their subtype, which
  // decodeTime checks for times.
  bool binary(json::binary_t& b) {
    if (!top()) return scalar();
    Field* f = current();
    if (f && f->Want != Field::kBinary) return fail("field %s: want string, got binary");
    if (f) f->Bin = std::move(b);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    // Nested keys are ignored, so a "Hash" inside an unknown field cannot pass for the record's
    // own.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps an earlier, more specific message if there is one.
    if (err_.empty()) err_ = Sprintf("msgpack: %s", e.what());
    return false;
  }

 private:
  bool top() const { return depth_ == 1; }
  Field* current() {
    for (auto& f : fields_) {
      if (f.Name == key_) return &f;
    }
    return nullptr;
  }
  bool fail(std::string_view format) {
    err_ = Sprintf(format, key_);
    return false;
  }
  // Handles values that can never fill a field. A null for a known key is therefore an error, not
  // the same as leaving the key out.
  bool scalar() {
    if (depth_ == 0) {
      err_ = "msgpack: not a map";
      return false;
    }
    if (top() && current()) return fail("field %s: wrong type");
    return true;
  }
  bool open(bool isMap) {
    if (depth_ == 0) {
      if (sawMap_ || !isMap) {
        err_ = "msgpack: not a map";
        return false;
      }
      sawMap_ = true;
      ++depth_;
      return true;
    }
    // A container cannot fill a known field; under an unknown key it is entered, and its contents
    // are ignored by depth.
    if (top() && current()) return fail("field %s: wrong type");
    if (depth_ >= kMaxDepth) {
      err_ = "msgpack: nested too deep";
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::span<Field> fields_;
  std::string err_;
  std::string key_;
  int depth_ = 0;
  bool sawMap_ = false;
};

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& rec) {
  json j = json::object();
  // The default json object sorts its keys, so the bytes do not depend on the order of these
  // assignments.
  j["Hash"] = json::binary(std::vector<uint8_t>(rec.Hash.begin(), rec.Hash.end()));
  j["ETag"] = rec.ETag;
  j["Time"] = encodeTime(rec.Time);
  std::string out;
  json::to_msgpack(j, nlohmann::detail::output_adapter<char>(out));
  return out;
}

Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> bytes) {
  using F = mapReader::Field;
  F fields[] = {
      {"Hash", F::kBinary, {}, {}}, {"ETag", F::kString, {}, {}}, {"Time", F::kBinary, {}, {}}};
  mapReader r(fields);
  if (auto st = r.Run(bytes); !st) return Fail(st.error());
  EtagWithHash rec;
  if (fields[0].Bin) {
    // The destination is a fixed array, so the length must match before the copy.
    if (fields[0].Bin->size() != rec.Hash.size()) {
      return Fail(Sprintf("hash of %d bytes", fields[0].Bin->size()));
    }
    std::copy(fields[0].Bin->begin(), fields[0].Bin->end(), rec.Hash.begin());
  }
  if (fields[1].Text) rec.ETag = std::move(*fields[1].Text);
  if (fields[2].Bin) {
    auto t = decodeTime(*fields[2].Bin);
    if (!t) return Fail(t.error());
    rec.Time = *t;
  }
  return rec;
}

std::string EncodeStorageData(const StorageData& rec) {
  json j = json::object();
  // Assigning the std::string directly would write a MessagePack string, which the decoder refuses
  // for this field.
  j["Data"] = json::binary(std::vector<uint8_t>(rec.Data.begin(), rec.Data.end()));
  j["Time"] = encodeTime(rec.Time);
  std::string out;
  json::to_msgpack(j, nlohmann::detail::output_adapter<char>(out));
  return out;
}

Result<StorageData> DecodeStorageData(std::span<const uint8_t> bytes) {
  using F = mapReader::Field;
  // The lookups below go by position, so their indexes must follow this order.
  F fields[] = {{"Data", F::kBinary, {}, {}}, {"Time", F::kBinary, {}, {}}};
  mapReader r(fields);
  if (auto st = r.Run(bytes); !st) return Fail(st.error());
  StorageData rec;
  if (fields[0].Bin) rec.Data.assign(fields[0].Bin->begin(), fields[0].Bin->end());
  if (fields[1].Bin) {
    auto t = decodeTime(*fields[1].Bin);
    if (!t) return Fail(t.error());
    rec.Time = *t;
  }
  return rec;
}

}  // namespace korvel::cachefile

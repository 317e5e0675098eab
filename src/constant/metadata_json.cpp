/*
 * Renders a connection record as JSON in two ways: as Boost.JSON values, either merged into a
 * caller's object or in a new one, and as text appended directly to a string without building a
 * tree. The first way goes through fill, the second through the append helpers, and each helper
 * mirrors a value builder. Both list the same keys in the same order, so a field added, renamed or
 * moved in one must be changed in the other too.
 */
#include "constant/metadata_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "common/utf8.hpp"

namespace korvel::constant {
namespace json = boost::json;
namespace {

// An absent address becomes an empty string rather than the text String() would give; appendAddr
// follows the same rule.
json::value addrValue(const IpAddr& ip, const json::storage_ptr& sp) {
  if (!ip.IsValid()) return json::string(sp);
  return json::string(ip.String(), sp);
}

json::value geoValue(const std::optional<GeoCodes>& codes,
                     const json::storage_ptr& sp) {
  // Null means no lookup was made, while an empty array means a lookup found nothing; readers can
  // tell the two apart.
  if (!codes) return json::value(nullptr, sp);
  json::array arr(sp);
  arr.reserve(codes->size());
  for (const auto& c : *codes) arr.emplace_back(json::string(c, sp));
  return arr;
}

// Ports are JSON strings, not numbers. The digits are written backwards from the end of the
// buffer: 443 stores 3, 4, 4 and p ends on the first digit. A uint16_t has at most five digits, so
// eight bytes suffice.
json::value portValue(uint16_t port, const json::storage_ptr& sp) {
  char buf[8];
  char* end = buf + sizeof buf;
  char* p = end;
  unsigned v = port;
  // The body runs once even for port 0, which gives "0" instead of an empty string.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return json::string(std::string_view(p, static_cast<size_t>(end - p)), sp);
}

// The escaping Boost.JSON's serializer uses, so both renderings give the same text (for
// well-formed UTF-8; other bytes become U+FFFD).
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no change are not copied one by one: run marks where they begin, and they are
  // appended together when an escape, a bad byte or the end is reached.
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Client bytes (a SOCKS domain) need not be UTF-8: what is not becomes U+FFFD.
      size_t len = UTF8SequenceLength(s.substr(i));
      if (len > 0) {
        // The loop's own ++i adds the last step: a three-byte sequence at index 4 moves i to 6,
        // then 7. The bytes stay in the pending run.
        i += len - 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      // Only this one byte is replaced and scanning resumes right after it, so two bad bytes in a
      // row give two replacement characters.
      run = i + 1;
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // Without this the text after the last escape would be lost; for a string with no escapes it is
  // the whole string.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;  // keys are fixed ASCII without specials
  out += "\":";
}

void appendAddr(std::string& out, const IpAddr& ip) {
  out.push_back('"');
  if (ip.IsValid()) ip.AppendTo(out);
  out.push_back('"');
}

// Also writes uid and dscp, which are plain numbers and so pass quoted as false. Digits are
// collected lowest first and then emitted in reverse; a 64-bit value has at most 20 of them, which
// fits the buffer.
void appendPort(std::string& out, uint64_t v, bool quoted) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (quoted) out.push_back('"');
  while (n) out.push_back(buf[--n]);
  if (quoted) out.push_back('"');
}

void appendGeo(std::string& out, const std::optional<GeoCodes>& codes) {
  if (!codes) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < codes->size(); ++i) {
    if (i) out.push_back(',');
    appendQuoted(out, (*codes)[i]);
  }
  out.push_back(']');
}

// Writes the fields through put(out, key, value), in order.
template <class Put>
void fill(json::object& out, const Metadata& m, Put put) {
  // Values are built in the object's own storage, because Boost.JSON can move a value between
  // equal storages but has to copy it between different ones.
  const json::storage_ptr& sp = out.storage();
  // 25 is the number of keys put below; keep it in step when fields change.
  out.reserve(out.size() + 25);
  put(out, "network", json::string(Text(m.NetWork), sp));
  put(out, "type", json::string(Text(m.Type), sp));
  put(out, "sourceIP", addrValue(m.SrcIP, sp));
  put(out, "destinationIP", addrValue(m.DstIP, sp));
  put(out, "sourceGeoIP", geoValue(m.SrcGeoIP, sp));
  put(out, "destinationGeoIP", geoValue(m.DstGeoIP, sp));
  put(out, "sourceIPASN", json::string(m.SrcIPASN, sp));
  put(out, "destinationIPASN", json::string(m.DstIPASN, sp));
  put(out, "sourcePort", portValue(m.SrcPort, sp));
  put(out, "destinationPort", portValue(m.DstPort, sp));
  put(out, "inboundIP", addrValue(m.InIP, sp));
  put(out, "inboundPort", portValue(m.InPort, sp));
  put(out, "inboundName", json::string(m.InName, sp));
  put(out, "inboundUser", json::string(m.InUser, sp));
  put(out, "rematchName", json::string(m.RematchName, sp));
  put(out, "host", json::string(m.Host, sp));
  put(out, "dnsMode", json::string(Text(m.DNSMode), sp));
  put(out, "uid", json::value(m.Uid, sp));
  put(out, "process", json::string(m.Process, sp));
  put(out, "processPath", json::string(m.ProcessPath, sp));
  put(out, "specialProxy", json::string(m.SpecialProxy, sp));
  put(out, "specialRules", json::string(m.SpecialRules, sp));
  put(out, "remoteDestination", json::string(m.RemoteDst, sp));
  put(out, "dscp", json::value(m.DSCP, sp));
  put(out, "sniffHost", json::string(m.SniffHost, sp));
}

}  // namespace

void AppendMetadataJson(json::object& out, const Metadata& m) {
  // The caller's object may already hold some of these keys, and assignment through operator[]
  // replaces their values, where emplace would keep the old ones.
  fill(out, m, [](json::object& o, std::string_view key, json::value v) { o[key] = std::move(v); });
}

json::object MetadataToJson(const Metadata& m) {
  json::object out;
  // A fresh object has none of the keys: insert without looking for an existing one.
  fill(out, m, [](json::object& o, std::string_view key, json::value&& v) {
    o.emplace(key, std::move(v));
  });
  return out;
}

void WriteMetadataJson(std::string& out, const Metadata& m) {
  // Appends after whatever out already holds. The 512 bytes are only a head start against
  // regrowth; longer records still fit.
  out.reserve(out.size() + 512);
  out.push_back('{');
  // The first key goes without a leading comma; each later call adds its own, so a field placed
  // before this one must take over the flag.
  appendKey(out, "network", true);
  appendQuoted(out, Text(m.NetWork));
  appendKey(out, "type");
  appendQuoted(out, Text(m.Type));
  appendKey(out, "sourceIP");
  appendAddr(out, m.SrcIP);
  appendKey(out, "destinationIP");
  appendAddr(out, m.DstIP);
  appendKey(out, "sourceGeoIP");
  appendGeo(out, m.SrcGeoIP);
  appendKey(out, "destinationGeoIP");
  appendGeo(out, m.DstGeoIP);
  appendKey(out, "sourceIPASN");
  appendQuoted(out, m.SrcIPASN);
  appendKey(out, "destinationIPASN");
  appendQuoted(out, m.DstIPASN);
  appendKey(out, "sourcePort");
  appendPort(out, m.SrcPort, true);
  appendKey(out, "destinationPort");
  appendPort(out, m.DstPort, true);
  appendKey(out, "inboundIP");
  appendAddr(out, m.InIP);
  appendKey(out, "inboundPort");
  appendPort(out, m.InPort, true);
  appendKey(out, "inboundName");
  appendQuoted(out, m.InName);
  appendKey(out, "inboundUser");
  appendQuoted(out, m.InUser);
  appendKey(out, "rematchName");
  appendQuoted(out, m.RematchName);
  appendKey(out, "host");
  appendQuoted(out, m.Host);
  appendKey(out, "dnsMode");
  appendQuoted(out, Text(m.DNSMode));
  appendKey(out, "uid");
  appendPort(out, m.Uid, false);
  appendKey(out, "process");
  appendQuoted(out, m.Process);
  appendKey(out, "processPath");
  appendQuoted(out, m.ProcessPath);
  appendKey(out, "specialProxy");
  appendQuoted(out, m.SpecialProxy);
  appendKey(out, "specialRules");
  appendQuoted(out, m.SpecialRules);
  appendKey(out, "remoteDestination");
  appendQuoted(out, m.RemoteDst);
  appendKey(out, "dscp");
  appendPort(out, m.DSCP, false);
  appendKey(out, "sniffHost");
  appendQuoted(out, m.SniffHost);
  out.push_back('}');
}

}  // namespace korvel::constant

#include "constant/metadata_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace korvel::constant {
namespace json = boost::json;
namespace {

json::value addrValue(const IpAddr& ip) {
  if (!ip.IsValid()) return json::string();
  return json::string(ip.String());
}

json::value geoValue(const std::optional<std::vector<std::string>>& codes) {
  if (!codes) return nullptr;
  json::array arr;
  arr.reserve(codes->size());
  for (const auto& c : *codes) arr.emplace_back(json::string(c));
  return arr;
}

json::string portValue(uint16_t port) { return json::string(std::to_string(port)); }

// The escaping Boost.JSON's serializer uses, so both renderings give the same text.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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

void appendGeo(std::string& out, const std::optional<std::vector<std::string>>& codes) {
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

}  // namespace

void AppendMetadataJson(json::object& out, const Metadata& m) {
  out.reserve(out.size() + 26);
  out["network"] = json::string(Text(m.NetWork));
  out["type"] = json::string(Text(m.Type));
  out["sourceIP"] = addrValue(m.SrcIP);
  out["destinationIP"] = addrValue(m.DstIP);
  out["sourceGeoIP"] = geoValue(m.SrcGeoIP);
  out["destinationGeoIP"] = geoValue(m.DstGeoIP);
  out["sourceIPASN"] = json::string(m.SrcIPASN);
  out["destinationIPASN"] = json::string(m.DstIPASN);
  out["sourcePort"] = portValue(m.SrcPort);
  out["destinationPort"] = portValue(m.DstPort);
  out["inboundIP"] = addrValue(m.InIP);
  out["inboundPort"] = portValue(m.InPort);
  out["inboundName"] = json::string(m.InName);
  out["inboundUser"] = json::string(m.InUser);
  out["rematchName"] = json::string(m.RematchName);
  out["host"] = json::string(m.Host);
  out["dnsMode"] = json::string(Text(m.DNSMode));
  out["uid"] = m.Uid;
  out["process"] = json::string(m.Process);
  out["processPath"] = json::string(m.ProcessPath);
  out["specialProxy"] = json::string(m.SpecialProxy);
  out["specialRules"] = json::string(m.SpecialRules);
  out["remoteDestination"] = json::string(m.RemoteDst);
  out["dscp"] = m.DSCP;
  out["sniffHost"] = json::string(m.SniffHost);
}

json::object MetadataToJson(const Metadata& m) {
  json::object out;
  AppendMetadataJson(out, m);
  return out;
}

void WriteMetadataJson(std::string& out, const Metadata& m) {
  out.reserve(out.size() + 512);
  out.push_back('{');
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

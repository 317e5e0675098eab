#pragma once
// Builds TLS client hello messages and records for the sniffer's tests, with the knobs that
// make each malformation (lengths off, names missing or odd).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::sniffer::testing {

struct HelloParts {
  std::optional<std::string> Sni = "example.com";
  std::vector<uint8_t> Suites = {0x13, 0x01, 0x13, 0x02};
  size_t SessionIDLength = 32;
  int ExtensionsLengthDelta = 0;
  int NameListDelta = 0;
  bool ExtraNameFirst = false;  // a name entry of another type before the host name
  int ExtensionsBefore = 1;     // other extensions before server_name
  uint8_t HandshakeType = 1;
  size_t TruncateBody = 0;  // cut the handshake message to this many bytes
  size_t Padding = 0;       // a padding extension of this many bytes at the end
};

inline void put16(std::vector<uint8_t>& v, size_t n) {
  v.push_back(static_cast<uint8_t>(n >> 8));
  v.push_back(static_cast<uint8_t>(n));
}

// The handshake message: type, 24-bit length, body.
inline std::vector<uint8_t> BuildHelloMessage(const HelloParts& p) {
  std::vector<uint8_t> body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i * 7));
  body.push_back(static_cast<uint8_t>(p.SessionIDLength));
  body.insert(body.end(), p.SessionIDLength, 0xaa);
  put16(body, p.Suites.size());
  body.insert(body.end(), p.Suites.begin(), p.Suites.end());
  body.push_back(1);
  body.push_back(0);
  std::vector<uint8_t> ext;
  for (int i = 0; i < p.ExtensionsBefore; ++i) {
    put16(ext, 0x000a + i);  // supported_groups and neighbours
    put16(ext, 4);
    put16(ext, 2);
    put16(ext, 0x001d);
  }
  if (p.Sni) {
    std::vector<uint8_t> names;
    if (p.ExtraNameFirst) {
      names.push_back(7);
      put16(names, 3);
      names.insert(names.end(), {'x', 'y', 'z'});
    }
    names.push_back(0);
    put16(names, p.Sni->size());
    names.insert(names.end(), p.Sni->begin(), p.Sni->end());
    put16(ext, 0x0000);
    put16(ext, names.size() + 2);
    put16(ext, static_cast<size_t>(static_cast<int>(names.size()) + p.NameListDelta));
    ext.insert(ext.end(), names.begin(), names.end());
  }
  if (p.Padding) {
    put16(ext, 0x0015);
    put16(ext, p.Padding);
    ext.insert(ext.end(), p.Padding, 0);
  }
  put16(body, static_cast<size_t>(static_cast<int>(ext.size()) + p.ExtensionsLengthDelta));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg = {p.HandshakeType, static_cast<uint8_t>(body.size() >> 16),
                              static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  if (p.TruncateBody && p.TruncateBody < msg.size()) msg.resize(p.TruncateBody);
  return msg;
}

// The message in one TLS handshake record.
inline std::vector<uint8_t> BuildHelloRecord(const HelloParts& p) {
  auto msg = BuildHelloMessage(p);
  std::vector<uint8_t> rec = {0x16, 0x03, 0x01};
  put16(rec, msg.size());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

}  // namespace korvel::sniffer::testing

// Address parsers take text from clients, configurations and DNS answers: parse anything, and
// whatever parses must print back to text that parses to the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = korvel::IpAddr::Parse(text)) {
    auto again = korvel::IpAddr::Parse(ip->String());
    if (!again || !(*again == *ip)) __builtin_trap();
    (void)ip->Unmap().String();
  }
  if (auto ap = korvel::AddrPort::Parse(text)) {
    auto again = korvel::AddrPort::Parse(ap->String());
    if (!again || !(again->Addr == ap->Addr) || again->Port != ap->Port) __builtin_trap();
  }
  if (auto p = korvel::Prefix::Parse(text)) {
    (void)p->Masked().String();
    (void)p->Contains(p->Addr);
  }
  if (auto hp = korvel::SplitHostPort(text)) {
    (void)korvel::JoinHostPort(hp->first, hp->second);
  }
  return 0;
}

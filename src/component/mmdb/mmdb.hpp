#pragma once
// An open MaxMind DB file (memory-mapped, through libmaxminddb) with the record layouts the
// engine reads:
// - country databases: the GeoIP2-Country layout (country -> iso_code), "sing-geoip" (the
//   record is one code) and "Zelt-geoip0" (a code or a list of codes);
// - ASN databases: "GeoLite2-ASN" and "DBIP-ASN-Lite (compat=GeoLite2-ASN)"
//   (autonomous_system_number, autonomous_system_organization) and
//   "ipinfo generic_asn_free.mmdb" (asn "AS123", name).
// An IPv4-mapped IPv6 address is looked up as the IPv4 address.
//
// A Reader is immutable once open and is read from many threads; the file stays mapped until
// the Reader is destroyed (replacing the file on disk does not disturb it).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "constant/geo_codes.hpp"

namespace korvel::mmdb {

enum class Layout { kCountry, kSing, kZelt };
enum class ASNLayout { kGeoLite2, kIPInfo, kUnsupported };

struct ASN {
  std::string Number;  // decimal, without "AS"
  std::string Organization;
};

class Reader {
 public:
  // Opens and maps the file; the error names libmaxminddb's reason.
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& DatabaseType() const { return type_; }
  const std::string& Path() const { return path_; }
  Layout CountryLayout() const { return layout_; }
  ASNLayout AsnLayout() const { return asnLayout_; }

  // Appends the country codes of the address: lower-cased for the GeoIP2-Country layout, as
  // stored for the other two. Nothing when absent or on a lookup error.
  void LookupCode(const IpAddr& ip, std::vector<std::string>& out) const;
  void LookupCode(const IpAddr& ip, constant::GeoCodes& out) const;
  // The AS number and organisation; empty texts when absent or for an unsupported type.
  ASN LookupASN(const IpAddr& ip) const;
  // One lookup through the search tree and its record, for checking a fresh file; fails when
  // the file's tree or data section is damaged.
  Status Probe() const;

 private:
  Reader() = default;
  template <typename Out>
  void lookupCode(const IpAddr& ip, Out& out) const;
  struct State;
  std::unique_ptr<State> s_;
  std::string path_;
  std::string type_;
  Layout layout_ = Layout::kCountry;
  ASNLayout asnLayout_ = ASNLayout::kUnsupported;
};
using ReaderPtr = std::shared_ptr<const Reader>;

}  // namespace korvel::mmdb

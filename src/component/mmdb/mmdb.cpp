/*
 * Reads country codes and AS numbers from MaxMind DB files through libmaxminddb. Opening maps the
 * file and picks the record layouts from the database type in its metadata; each lookup then finds
 * the record for an address and extracts the fields that layout defines. Missing records and
 * fields of an unexpected type yield empty results rather than errors. The reader owns the mapping
 * and closes it when its last shared owner goes away.
 */
#include "component/mmdb/mmdb.hpp"

#include <maxminddb.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::mmdb {

struct Reader::State {
  MMDB_s db{};
  // Set only after MMDB_open succeeds, so a failed open never leads to MMDB_close.
  bool open = false;
  ~State() {
    if (open) MMDB_close(&db);
  }
};

namespace {

// Looks the address up (IPv4-mapped addresses as IPv4), building only the part of the socket
// address the library reads.
bool lookup(const MMDB_s& db, const IpAddr& ip, MMDB_lookup_result_s& r) {
  int err = MMDB_SUCCESS;
  if (ip.Is4() || ip.Is4In6()) {
    sockaddr_in sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ip.Is4() ? ip.V4Uint() : ip.Unmap().V4Uint());
    r = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sin), &err);
  } else if (ip.Is6()) {
    sockaddr_in6 sin6;
    sin6.sin6_family = AF_INET6;
    auto b = ip.As16();
    std::memcpy(&sin6.sin6_addr, b.data(), 16);
    r = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sin6), &err);
  } else {
    return false;
  }
  // An address without a record is false too; callers may use the result's entry only after true.
  return err == MMDB_SUCCESS && r.found_entry;
}

template <typename Out>
void pushString(const MMDB_entry_data_s& d, bool lower, Out& out) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return;
  // The library's strings point into the mapped file and have no terminator, so the length must
  // come from data_size. The copy also lets the code outlive the reader.
  std::string& s = out.emplace_back(d.utf8_string, d.data_size);
  if (lower) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  }
}

std::string text(const MMDB_entry_data_s& d) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return std::string(d.utf8_string, d.data_size);
}

// Integers are stored in different widths, so the type picks the union member; any other type
// gives an empty string.
std::string number(const MMDB_entry_data_s& d) {
  if (!d.has_data) return {};
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16:
      return std::to_string(d.uint16);
    case MMDB_DATA_TYPE_UINT32:
      return std::to_string(d.uint32);
    case MMDB_DATA_TYPE_UINT64:
      return std::to_string(d.uint64);
    case MMDB_DATA_TYPE_INT32:
      return std::to_string(d.int32);
    default:
      return {};
  }
}

}  // namespace

Result<std::shared_ptr<const Reader>> Reader::Open(const std::string& path) {
  std::shared_ptr<Reader> r(new Reader());
  r->s_ = std::make_unique<State>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->s_->db);
  if (rc != MMDB_SUCCESS) {
    // Only for an I/O error does errno add the system's reason; for the other codes it could be
    // left over from an unrelated call.
    std::string why = rc == MMDB_IO_ERROR ? Sprintf("%s: %s", MMDB_strerror(rc), std::strerror(errno))
                                          : std::string(MMDB_strerror(rc));
    return Fail(Errorf("open %s: %s", path, why));
  }
  r->s_->open = true;
  r->path_ = path;
  const char* type = r->s_->db.metadata.database_type;
  r->type_ = type ? type : "";
  // The two layouts are chosen independently by exact type name. An unrecognized type still opens:
  // it keeps the default layouts, and only the lookups show whether its records fit.
  if (r->type_ == "sing-geoip") {
    r->layout_ = Layout::kSing;
  } else if (r->type_ == "Zelt-geoip0") {
    r->layout_ = Layout::kZelt;
  }
  if (r->type_ == "GeoLite2-ASN" || r->type_ == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    r->asnLayout_ = ASNLayout::kGeoLite2;
  } else if (r->type_ == "ipinfo generic_asn_free.mmdb") {
    r->asnLayout_ = ASNLayout::kIPInfo;
  }
  return std::shared_ptr<const Reader>(std::move(r));
}

// Defined here because destroying the state needs its complete type, which only this file has.
Reader::~Reader() = default;

void Reader::LookupCode(const IpAddr& ip, std::vector<std::string>& out) const {
  lookupCode(ip, out);
}
void Reader::LookupCode(const IpAddr& ip, constant::GeoCodes& out) const { lookupCode(ip, out); }

// Appends to the output and never clears it, so a caller reusing a vector clears it first.
template <typename Out>
void Reader::lookupCode(const IpAddr& ip, Out& out) const {
  MMDB_lookup_result_s r;
  if (!lookup(s_->db, ip, r)) return;
  MMDB_entry_data_s d;
  switch (layout_) {
    case Layout::kCountry:
      // The trailing nullptr ends the path of map keys. Codes in this layout are lower-cased, "US"
      // giving "us"; the other two return them as stored.
      if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS) {
        pushString(d, true, out);
      }
      return;
    case Layout::kSing:
      // An empty path selects the record itself, which here is the bare code string.
      if (MMDB_get_value(&r.entry, &d, nullptr) == MMDB_SUCCESS) pushString(d, false, out);
      return;
    case Layout::kZelt: {
      if (MMDB_get_value(&r.entry, &d, nullptr) != MMDB_SUCCESS || !d.has_data) return;
      // A record is either one string or an array of strings; for an array, data_size is the
      // number of elements, not bytes.
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
        pushString(d, false, out);
        return;
      }
      if (d.type != MMDB_DATA_TYPE_ARRAY) return;
      uint32_t n = d.data_size;
      for (uint32_t i = 0; i < n; ++i) {
        // The library takes array positions as decimal text in the path. The string must stay
        // alive through the call, as the path only points to it.
        std::string index = std::to_string(i);
        const char* path[] = {index.c_str(), nullptr};
        MMDB_entry_data_s item;
        // Elements that are not strings are skipped, and the rest are still added.
        if (MMDB_aget_value(&r.entry, &item, path) == MMDB_SUCCESS) pushString(item, false, out);
      }
      return;
    }
  }
}

ASN Reader::LookupASN(const IpAddr& ip) const {
  ASN out;
  if (asnLayout_ == ASNLayout::kUnsupported) return out;
  MMDB_lookup_result_s r;
  if (!lookup(s_->db, ip, r)) return out;
  MMDB_entry_data_s d;
  if (asnLayout_ == ASNLayout::kGeoLite2) {
    // Number and organization are read separately, so a record lacking one still gives the other.
    if (MMDB_get_value(&r.entry, &d, "autonomous_system_number", nullptr) == MMDB_SUCCESS) {
      out.Number = number(d);
    }
    if (MMDB_get_value(&r.entry, &d, "autonomous_system_organization", nullptr) == MMDB_SUCCESS) {
      out.Organization = text(d);
    }
    return out;
  }
  if (MMDB_get_value(&r.entry, &d, "asn", nullptr) == MMDB_SUCCESS) {
    std::string asn = text(d);
    // Text of two characters or fewer has nothing after the prefix and gives an empty number.
    out.Number = asn.size() > 2 ? asn.substr(2) : std::string();  // "AS13335" -> "13335"
  }
  if (MMDB_get_value(&r.entry, &d, "name", nullptr) == MMDB_SUCCESS) out.Organization = text(d);
  return out;
}

// Reads a few well-known addresses to show that the search tree and the records decode; an address
// with no record is not a failure.
Status Reader::Probe() const {
  for (const char* text : {"1.1.1.1", "8.8.8.8", "2001:4860:4860::8888"}) {
    int gai = 0, mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s r = MMDB_lookup_string(&s_->db, text, &gai, &mmdbError);
    // An IPv4-only file cannot answer the IPv6 address, which says nothing about damage.
    if (mmdbError == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR) continue;
    if (gai != 0 || mmdbError != MMDB_SUCCESS) return Fail(Error(MMDB_strerror(mmdbError)));
    if (!r.found_entry) continue;
    MMDB_entry_data_list_s* list = nullptr;
    // Decodes the whole record rather than one field, so damage in any part of it shows. The list
    // is freed before the result is checked, covering both outcomes.
    int rc = MMDB_get_entry_data_list(&r.entry, &list);
    MMDB_free_entry_data_list(list);
    if (rc != MMDB_SUCCESS) return Fail(Error(MMDB_strerror(rc)));
  }
  return Ok();
}

}  // namespace korvel::mmdb

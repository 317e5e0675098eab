// GEOIP matching against libmaxminddb's own lookup, on a country database written by
// libmaxmind-db-writer-perl from all of tor-geoipdb's IPv4 and IPv6 ranges and a million
// random addresses (four in five IPv4):
//   BM_LibraryLookup    MMDB_lookup_sockaddr + MMDB_get_value(country, iso_code), what
//                       mmdblookup calls
//   BM_GeoIPUncached    a GEOIP rule on a connection not looked up yet (lookup, codes kept in
//                       the record, compare)
//   BM_GeoIPSecondRule  a second GEOIP rule of the same connection (answered from the record)
//   BM_GeoIPGeodata     the same GEOIP rule in geodata mode (the IP list of the same ranges,
//                       encoded by protoc), uncached
// The files are made once per run in $TMPDIR (a few seconds).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "component/geodata/geo_files_testing.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/settings.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"

using namespace korvel;
namespace gt = geodata::testing;

namespace {

// Builds a country database and an IP list from the same address ranges, then times lookups in
// them through the library and through parsed GEOIP rules. The fixture is made once per process
// and shared by the benchmarks, which read one fixed sequence of addresses, so their figures rest
// on the same input. It has to exist before a rule is parsed, because its constructor sets the
// home directory and writes the files there. Setup stays outside the timed loops.
__extension__ using U128 = unsigned __int128;

struct Fixture {
  std::string dir;
  std::vector<IpAddr> addrs;
  std::vector<sockaddr_storage> socks;
  Fixture() {
    log::SetLevel(log::Level::kWarning);
    dir = gt::TempDir("geo-bench");
    std::string ranges;
    std::map<std::string, std::string> cidrsByCode;  // text-format cidr entries per country
    // Splits the inclusive range first..last into CIDR blocks, taking at each step the largest
    // block that starts at first and still fits. The range 5..10 becomes 5/32, 6/31, 8/31 and
    // 10/32.
    auto addCidrs = [&](U128 first, U128 last, int width, const std::string& code) {
      while (first <= last) {
        int bits = 0;
        while (bits < width) {
          U128 size = U128{1} << (bits + 1);
          // A block may double only while first is aligned to the new size and the block's end
          // stays within last. From 6, size 2 fits (6..7), but size 4 fails because 6 & 3 is 2.
          if ((first & (size - 1)) != 0 || first + size - 1 > last || first + size - 1 < first) break;
          ++bits;
        }
        std::vector<uint8_t> b(width / 8);
        U128 v = first;
        // Writes the number out in network byte order, lowest byte last: 0x0A000001 gives 10, 0,
        // 0, 1.
        for (int i = width / 8 - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
        // bits counts host bits, so an IPv4 block of 256 addresses has bits = 8 and becomes a /24.
        cidrsByCode[code] += gt::CidrText(b, width - bits) + " ";
        U128 next = first + (U128{1} << bits);
        // A block that ends at the highest 128-bit address wraps next to 0; without this exit the
        // loop would start again from the bottom.
        if (next == 0) break;
        first = next;
      }
    };
    // The fixed seed makes the address sequence the same on every run over the same range files.
    std::mt19937_64 rng(1);
    std::vector<std::pair<IpAddr, IpAddr>> v6;
    for (auto [file, six] : {std::pair{"/usr/share/tor/geoip", false}, {"/usr/share/tor/geoip6", true}}) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t c1 = line.find(','), c2 = line.rfind(',');
        std::string a = line.substr(0, c1), b = line.substr(c1 + 1, c2 - c1 - 1), code = line.substr(c2 + 1);
        // Ranges without a known country go into neither database.
        if (code == "??") continue;
        IpAddr fa, la;
        if (six) {
          fa = *IpAddr::Parse(a);
          la = *IpAddr::Parse(b);
          v6.emplace_back(fa, la);
          U128 f = 0, l = 0;
          // Folds the 16 bytes into one number, first byte most significant, the reverse of the
          // byte loop in addCidrs.
          for (uint8_t x : fa.As16()) f = (f << 8) | x;
          for (uint8_t x : la.As16()) l = (l << 8) | x;
          addCidrs(f, l, 128, code);
        } else {
          uint32_t f = static_cast<uint32_t>(std::stoul(a)), l = static_cast<uint32_t>(std::stoul(b));
          fa = IpAddr::FromV4Uint(f);
          la = IpAddr::FromV4Uint(l);
          addCidrs(f, l, 32, code);
        }
        ranges += fa.String() + "," + la.String() + "," + code + "\n";
      }
    }
    constant::SetHomeDir(dir);
    if (!gt::WriteMMDB(dir, "country", ranges, dir + "/Country.mmdb")) std::abort();
    std::string list;
    for (auto& [code, cidrs] : cidrsByCode) {
      list += "entry { country_code: \"" + code + "\" " + cidrs + "}\n";
    }
    // The text has been copied into list, so the per-country copies are released before encoding.
    cidrsByCode.clear();
    if (!gt::Encode(dir, "GeoIPList", list, dir + "/GeoIP.dat")) std::abort();
    // Only the two databases stay; the directory goes when the program ends.
    ::unlink((dir + "/msg.txt").c_str());
    ::unlink((dir + "/ranges.txt").c_str());
    // atexit takes a plain function pointer, so the lambda cannot capture dir and reads a static
    // instead. The string is constructed before the handler is registered and is therefore
    // destroyed after the handler has run.
    static std::string made;
    made = dir;
    std::atexit([] { gt::RemoveDir(made); });
    for (int i = 0; i < 1000000; ++i) {
      if (i % 5 == 4) {
        // Keeps the upper 64 bits of a listed range's first address and randomizes the rest, so
        // IPv6 lookups go near assigned space. The IPv4 addresses are drawn from the whole 32-bit
        // space, listed or not.
        auto [f, l] = v6[rng() % v6.size()];
        auto b = f.As16();
        for (int k = 8; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
        addrs.push_back(IpAddr::V6(b));
      } else {
        addrs.push_back(IpAddr::FromV4Uint(static_cast<uint32_t>(rng())));
      }
    }
    // Converted ahead of time so that the library benchmark does not pay for it; socks[i] is the
    // same address as addrs[i].
    for (const auto& a : addrs) {
      sockaddr_storage ss{};
      if (a.Is4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        auto b = a.As4();
        std::memcpy(&s->sin_addr, b.data(), 4);
      } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        auto b = a.As16();
        std::memcpy(&s->sin6_addr, b.data(), 16);
      }
      socks.push_back(ss);
    }
  }
};

Fixture& fixture() {
  // Never deleted, so the references handed out stay valid until the process ends; the directory
  // is removed by the atexit handler instead.
  static Fixture* f = new Fixture();
  return *f;
}

constant::RulePtr rule(const char* line, bool geodataMode) {
  // The mode is set before parsing, and on every call, so a benchmark does not depend on the mode
  // an earlier one left behind.
  geodata::SetGeodataMode(geodataMode);
  auto p = rules::ParseRulePayload(line, true);
  auto r = rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, rules::ParseContext{});
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", line, r.error().Text().c_str());
    std::abort();
  }
  return *r;
}

void BM_LibraryLookup(benchmark::State& state) {
  Fixture& f = fixture();
  MMDB_s db;
  if (MMDB_open((f.dir + "/Country.mmdb").c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) std::abort();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto& sa = f.socks[i++ % f.socks.size()];
    int err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &err);
    // An address without an entry is not an error: err stays MMDB_SUCCESS and found_entry is
    // false. Such iterations still count in the share below.
    if (err == MMDB_SUCCESS && r.found_entry) {
      MMDB_entry_data_s d;
      if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS && d.has_data) {
        found += d.data_size > 0 && d.utf8_string[0] == 'U';
      }
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["us_share"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  MMDB_close(&db);
}
BENCHMARK(BM_LibraryLookup);

void geoip(benchmark::State& state, bool geodataMode) {
  Fixture& f = fixture();
  auto us = rule("GEOIP,us,P,no-resolve", geodataMode);
  constant::Metadata m;
  const constant::RuleMatchHelper helper;  // the tunnel hands one in by reference
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    m.DstIP = f.addrs[i++ % f.addrs.size()];
    // m is reused, so the codes kept from the previous address must be dropped; otherwise the rule
    // could answer from them without a lookup.
    m.DstGeoIP.reset();
    hits += us->Match(m, helper).Matched;
  }
  state.counters["us_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
void BM_GeoIPUncached(benchmark::State& state) { geoip(state, false); }
BENCHMARK(BM_GeoIPUncached);
void BM_GeoIPGeodata(benchmark::State& state) { geoip(state, true); }
BENCHMARK(BM_GeoIPGeodata);

void BM_GeoIPSecondRule(benchmark::State& state) {
  Fixture& f = fixture();
  auto cn = rule("GEOIP,cn,P,no-resolve", false);
  auto us = rule("GEOIP,us,P,no-resolve", false);
  // The size is a power of two so that the index below can wrap with a mask: 4096 & 4095 is 0.
  std::vector<constant::Metadata> conns(4096);
  for (size_t k = 0; k < conns.size(); ++k) {
    conns[k].DstIP = f.addrs[k];
    (void)cn->Match(conns[k], {});  // the first rule looked each one up
  }
  const constant::RuleMatchHelper helper;
  size_t i = 0, hits = 0;
  // DstGeoIP is deliberately not reset here, unlike in geoip(): the codes left by the cn rule are
  // what this benchmark reads.
  for (auto _ : state) hits += us->Match(conns[i++ & 4095], helper).Matched;
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_GeoIPSecondRule);

}  // namespace



BENCHMARK_MAIN();

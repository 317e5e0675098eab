#pragma once
// For tests and benchmarks: geo files made by independent tools. Site and IP lists are
// encoded by protoc from text-format messages of a .proto written here from the list format's
// description; MaxMind DB files are written by libmaxmind-db-writer-perl (a Perl script, also
// written here) in each country and ASN layout, from ranges given as "first,last,value" lines.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::geodata::testing {

inline constexpr const char* kGeoProto = R"(syntax = "proto3";
package geotest;
message Attribute {
  string key = 1;
  oneof typed_value {
    bool bool_value = 2;
    int64 int_value = 3;
  }
}
message Domain {
  enum Type {
    Plain = 0;
    Regex = 1;
    Domain = 2;
    Full = 3;
  }
  Type type = 1;
  string value = 2;
  repeated Attribute attribute = 3;
}
message GeoSite {
  string country_code = 1;
  repeated Domain domain = 2;
}
message GeoSiteList { repeated GeoSite entry = 1; }
message CIDR {
  bytes ip = 1;
  uint32 prefix = 2;
}
message GeoIP {
  string country_code = 1;
  repeated CIDR cidr = 2;
  bool reverse_match = 3;
}
message GeoIPList { repeated GeoIP entry = 1; }
)";

// Runs a shell command; true on exit status 0.
inline bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh directory under $TMPDIR (or /tmp).
inline std::string TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvel-" + tag + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes a directory made by TempDir.
inline void RemoveDir(const std::string& dir) {
  if (!dir.empty()) Run("rm -rf '" + dir + "'");
}

// Encodes a text-format message (type "GeoSiteList" or "GeoIPList") into out with protoc.
inline bool Encode(const std::string& dir, const std::string& type, const std::string& text,
                   const std::string& out) {
  Spit(dir + "/geo.proto", kGeoProto);
  Spit(dir + "/msg.txt", text);
  return Run("protoc --proto_path=" + dir + " --encode=geotest." + type + " " + dir +
             "/geo.proto < " + dir + "/msg.txt > " + out);
}

// A text-format CIDR entry: the address bytes escaped.
inline std::string CidrText(const std::vector<uint8_t>& ip, int prefix) {
  std::string s = "cidr { ip: \"";
  char buf[8];
  for (uint8_t b : ip) {
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    s += buf;
  }
  return s + "\" prefix: " + std::to_string(prefix) + " }";
}

// Layouts: "country" (GeoIP2-Country: country/iso_code), "sing" (a code), "zelt" (a list of
// codes, the value's codes separated by "|"), "asn" (GeoLite2-ASN: value "number|org"),
// "dbip" (the same under the DB-IP type name), "ipinfo" (asn "AS<number>", name).
// Ranges: lines "first,last,value" with addresses in text form.
inline bool WriteMMDB(const std::string& dir, const std::string& layout,
                      const std::string& ranges, const std::string& out) {
  static constexpr const char* kScript = R"PERL(
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
{ no warnings 'redefine';
  my $orig = \&MaxMind::DB::Writer::Serializer::_encode_array;
  *MaxMind::DB::Writer::Serializer::_encode_array = sub { my ($s, $a, $t) = @_; $orig->($s, $a, $t // 'utf8_string') }; }
my ($layout, $in, $out) = @ARGV;
my %dbtype = (country => 'GeoLite2-Country', sing => 'sing-geoip', zelt => 'Zelt-geoip0',
              asn => 'GeoLite2-ASN', dbip => 'DBIP-ASN-Lite (compat=GeoLite2-ASN)',
              ipinfo => 'ipinfo generic_asn_free.mmdb');
my %types = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',
             autonomous_system_organization => 'utf8_string', asn => 'utf8_string', name => 'utf8_string');
my $root = $layout eq 'sing' ? 'utf8_string' : $layout eq 'zelt' ? 'array' : 'map';
my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28,
  database_type => $dbtype{$layout}, languages => ['en'], description => { en => 'korvel test' },
  map_key_type_callback => sub { $types{$_[0]} // 'utf8_string' }, merge_strategy => 'none',
  root_data_type => $root, remove_reserved_networks => 0);
open my $fh, '<', $in or die;
while (my $l = <$fh>) {
  chomp $l; next unless $l;
  my ($first, $last, $v) = split /,/, $l, 3;
  my $d;
  if ($layout eq 'country') { $d = { country => { iso_code => $v } } }
  elsif ($layout eq 'sing') { $d = $v }
  elsif ($layout eq 'zelt') { $d = [split /\|/, $v] }
  elsif ($layout eq 'ipinfo') { my ($n, $o) = split /\|/, $v; $d = { asn => "AS$n", name => $o } }
  else { my ($n, $o) = split /\|/, $v; $d = { autonomous_system_number => $n + 0, autonomous_system_organization => $o } }
  $t->insert_range($first, $last, $d);
}
open my $o, '>:raw', $out or die; $t->write_tree($o); close $o;
)PERL";
  Spit(dir + "/write_mmdb.pl", kScript);
  Spit(dir + "/ranges.txt", ranges);
  return Run("perl " + dir + "/write_mmdb.pl " + layout + " " + dir + "/ranges.txt " + out);
}

}  // namespace korvel::geodata::testing

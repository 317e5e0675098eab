#!/usr/bin/perl
# Writes a MaxMind DB file with libmaxmind-db-writer-perl, for tests and the demo configuration.
# Usage: write_mmdb.pl LAYOUT RANGES OUT. LAYOUT: country (GeoIP2-Country), sing, zelt (codes
# separated by "|"), asn (GeoLite2-ASN, "number|organisation"), dbip, ipinfo.
# RANGES: lines "first,last,value" with addresses in text form.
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

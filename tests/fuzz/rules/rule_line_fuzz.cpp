// A rule line as the configuration gives it: split, parsed (logic rules recurse through their
// bracket parser) and, when it parses, matched against a record built from the same input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rules/logic/logic.hpp"
#include "rules/parser.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  rules::RuleListOptions opts;
  opts.HasProxy = [](std::string_view) { return true; };
  opts.HasRuleProvider = [](std::string_view) { return true; };
  opts.Providers = [](std::string_view, constant::Metadata&, const rules::RuleMatchHelper&) {
    return false;
  };
  std::vector<std::string> lines{line};
  auto parsed = rules::ParseRuleList("rules", lines, opts);
  // The same text as a sub-rule list that may reference itself.
  rules::SubRuleLines lists = {{"s", {line, "SUB-RULE,(NETWORK,tcp),s"}}};
  (void)rules::ParseSubRules(lists, opts);
  if (!parsed) return 0;
  constant::Metadata m;
  m.Host = line.substr(0, 64);
  m.DstIP = IpAddr::V4(10, 0, 0, static_cast<uint8_t>(size));
  m.SrcIP = IpAddr::V4(192, 168, 0, 1);
  m.DstPort = static_cast<uint16_t>(size * 31);
  m.Process = line.substr(0, 16);
  m.ProcessPath = "/usr/bin/" + m.Process;
  rules::RuleMatchHelper helper;
  helper.ResolveIP = [] {};
  helper.FindProcess = [] {};
  for (const auto& r : *parsed) {
    (void)r->Match(m, helper);
    (void)r->Payload();
  }
  return 0;
}

/*
 * Turns rule text into rule objects in two steps: ParseRulePayload cuts a line into type, payload,
 * target and parameters, and ParseRule looks the type up in a keyword registry whose factories
 * build the rule. ParseRuleList runs both steps over a list and checks targets and rule-set names
 * around them. ParseSubRules calls it once per named list, against a table that already holds the
 * names, and then searches the result for cycles. Logic rules come back into ParseRule through a
 * callback that carries a reduced context.
 */
#include "rules/parser.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/format.hpp"
#include "rules/logic/logic.hpp"
#include "rules/wrapper/wrapper.hpp"

namespace korvel::rules {

namespace {

// Strips the space character alone; a tab stays and becomes part of the item. The result is a view
// into the caller's line.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Expects the upper-cased keyword. For these types a comma may belong to the payload, as in
// ^a{1,3}\.com$, so the splitter joins the items again and leaves no room for trailing parameters.
bool payloadMayHaveCommas(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The two optional trailing parameters of the IP-based and RULE-SET rules.
struct Flags {
  bool src;
  bool noResolve;
};
Flags flagsOf(std::span<const std::string> params) {
  return {HasParam(params, kParamSrc), HasParam(params, kParamNoResolve)};
}

using Factory = Result<RulePtr> (*)(std::string_view payload, std::string target,
                                    std::span<const std::string> params, const ParseContext& ctx);

// The lambda holds its own copy of the reduced context, so it stays valid after ctx is gone.
// Because that copy has no table, a SUB-RULE operand that got as far as the registry would fail as
// not found.
ParseFunc logicParseFunc(const ParseContext& ctx) {
  // Operands see the provider lookup but no sub-rule table.
  ParseContext inner{nullptr, ctx.Providers};
  return [inner](std::string_view type, std::string_view payload, std::string_view target,
                 std::span<const std::string> params) {
    return ParseRule(type, payload, target, params, inner);
  };
}

// The registry of rule keywords. Adding a rule type is one line here.
const std::unordered_map<std::string_view, Factory>& registry() {
  // Built once on first use, and read-only from then on. Keys must be upper case, since ParseRule
  // upper-cases the keyword before the lookup; they are views of string literals, so they cannot
  // dangle.
  static const std::unordered_map<std::string_view, Factory> kRegistry = {
      {"DOMAIN", [](auto p, auto t, auto, auto&) { return NewDomain(p, std::move(t)); }},
      {"DOMAIN-SUFFIX",
       [](auto p, auto t, auto, auto&) { return NewDomainSuffix(p, std::move(t)); }},
      {"DOMAIN-KEYWORD",
       [](auto p, auto t, auto, auto&) { return NewDomainKeyword(p, std::move(t)); }},
      {"DOMAIN-REGEX", [](auto p, auto t, auto, auto&) { return NewDomainRegex(p, std::move(t)); }},
      {"DOMAIN-WILDCARD",
       [](auto p, auto t, auto, auto&) { return NewDomainWildcard(p, std::move(t)); }},
      {"GEOSITE", [](auto p, auto t, auto, auto&) { return NewGeoSite(p, std::move(t)); }},
      {"GEOIP",
       [](auto p, auto t, auto params, auto&) {
         // Here src and no-resolve are read from the parameters, whereas the SRC- variant of the
         // keyword fixes both to true and ignores the parameters.
         auto f = flagsOf(params);
         return NewGeoIP(p, std::move(t), f.src, f.noResolve);
       }},
      {"SRC-GEOIP",
       [](auto p, auto t, auto, auto&) { return NewGeoIP(p, std::move(t), true, true); }},
      {"IP-ASN",
       [](auto p, auto t, auto params, auto&) {
         auto f = flagsOf(params);
         return NewIPASN(p, std::move(t), f.src, f.noResolve);
       }},
      {"SRC-IP-ASN",
       [](auto p, auto t, auto, auto&) { return NewIPASN(p, std::move(t), true, true); }},
      {"IP-CIDR",
       [](auto p, auto t, auto params, auto&) {
         auto f = flagsOf(params);
         return NewIPCIDR(p, std::move(t), f.src, f.noResolve);
       }},
      {"IP-CIDR6",
       [](auto p, auto t, auto params, auto&) {
         // Same constructor as IP-CIDR: the keyword does not select the address family here.
         auto f = flagsOf(params);
         return NewIPCIDR(p, std::move(t), f.src, f.noResolve);
       }},
      {"SRC-IP-CIDR",
       [](auto p, auto t, auto, auto&) { return NewIPCIDR(p, std::move(t), true, true); }},
      {"IP-SUFFIX",
       [](auto p, auto t, auto params, auto&) {
         auto f = flagsOf(params);
         return NewIPSuffix(p, std::move(t), f.src, f.noResolve);
       }},
      {"SRC-IP-SUFFIX",
       [](auto p, auto t, auto, auto&) { return NewIPSuffix(p, std::move(t), true, true); }},
      {"SRC-PORT",
       [](auto p, auto t, auto, auto&) { return NewPort(p, std::move(t), PortKind::kSrc); }},
      {"DST-PORT",
       [](auto p, auto t, auto, auto&) { return NewPort(p, std::move(t), PortKind::kDst); }},
      {"IN-PORT",
       [](auto p, auto t, auto, auto&) { return NewPort(p, std::move(t), PortKind::kIn); }},
      {"DSCP", [](auto p, auto t, auto, auto&) { return NewDSCP(p, std::move(t)); }},
      {"IN-NAME", [](auto p, auto t, auto, auto&) { return NewInName(p, std::move(t)); }},
      {"IN-USER", [](auto p, auto t, auto, auto&) { return NewInUser(p, std::move(t)); }},
      {"IN-TYPE", [](auto p, auto t, auto, auto&) { return NewInType(p, std::move(t)); }},
      {"REMATCH-NAME", [](auto p, auto t, auto, auto&) { return NewRematchName(p, std::move(t)); }},
      {"NETWORK", [](auto p, auto t, auto, auto&) { return NewNetwork(p, std::move(t)); }},
      {"PROCESS-NAME", [](auto p, auto t, auto,
                          auto&) { return NewProcess(p, std::move(t), ProcessField::kName); }},
      {"PROCESS-PATH", [](auto p, auto t, auto,
                          auto&) { return NewProcess(p, std::move(t), ProcessField::kPath); }},
      {"PROCESS-NAME-REGEX",
       [](auto p, auto t, auto, auto&) {
         return NewProcessRegex(p, std::move(t), ProcessField::kName);
       }},
      {"PROCESS-PATH-REGEX",
       [](auto p, auto t, auto, auto&) {
         return NewProcessRegex(p, std::move(t), ProcessField::kPath);
       }},
      {"PROCESS-NAME-WILDCARD",
       [](auto p, auto t, auto, auto&) {
         return NewProcessWildcard(p, std::move(t), ProcessField::kName);
       }},
      {"PROCESS-PATH-WILDCARD",
       [](auto p, auto t, auto, auto&) {
         return NewProcessWildcard(p, std::move(t), ProcessField::kPath);
       }},
      {"UID", [](auto p, auto t, auto, auto&) { return NewUid(p, std::move(t)); }},
      {"RULE-SET",
       [](auto p, auto t, auto params, auto& ctx) {
         // The lookup comes from the context, which logicParseFunc also passes on, so RULE-SET
         // works as an operand of a logic rule too.
         auto f = flagsOf(params);
         return NewRuleSet(p, std::move(t), f.src, f.noResolve, ctx.Providers);
       }},
      {"AND", [](auto p, auto t, auto,
                 auto& ctx) { return NewAND(p, std::move(t), logicParseFunc(ctx)); }},
      {"OR",
       [](auto p, auto t, auto, auto& ctx) { return NewOR(p, std::move(t), logicParseFunc(ctx)); }},
      {"NOT", [](auto p, auto t, auto,
                 auto& ctx) { return NewNOT(p, std::move(t), logicParseFunc(ctx)); }},
      {"SUB-RULE",
       [](auto p, auto t, auto, auto& ctx) -> Result<RulePtr> {
         // For SUB-RULE the target is a list name, not an outbound. It is checked before t is
         // moved into the rule.
         if (!ctx.SubRules || !ctx.SubRules->count(t)) {
           return Fail(Errorf("sub-rule [%s] not found", t));
         }
         // InSubRuleList tells the rule that it will live inside this very table, and so must not
         // own it.
         return NewSubRule(p, std::move(t), ctx.SubRules, logicParseFunc(ctx), ctx.InSubRuleList);
       }},
      {"MATCH", [](auto, auto t, auto, auto&) { return NewMatch(std::move(t)); }},
  };
  return kRegistry;
}

}  // namespace

// Handles three shapes: types whose payload may hold commas, MATCH without a payload, and the
// plain type,payload,target,params form. It never fails; a missing part stays empty and is refused
// by ParseRule or ParseRuleList.
RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string_view> items;
  for (;;) {
    // Without a further comma, substr with npos takes the rest of the line. Even an empty line
    // yields one empty item, so items[0] exists.
    size_t comma = line.find(',');
    items.push_back(trimSpaces(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  RulePayload out;
  out.Type = ToUpperAscii(items[0]);
  if (items.size() < 2) return out;
  if (payloadMayHaveCommas(out.Type)) {
    size_t end = items.size();
    if (needTarget) {
      // The last item is the target, so SUB-RULE,(NETWORK,tcp),list gives the payload
      // (NETWORK,tcp) and the target list. With two items, as in AND,P, the payload stays empty.
      out.Target = std::string(items.back());
      --end;
    }
    // The items were trimmed one by one, so spaces next to a comma are lost: ^a{1, 3}$ comes out
    // as ^a{1,3}$.
    for (size_t i = 1; i < end; ++i) {
      if (i > 1) out.Payload.push_back(',');
      out.Payload.append(items[i]);
    }
    return out;
  }
  // The second item is the target whatever needTarget says, and further items are dropped.
  if (out.Type == "MATCH") {
    out.Target = std::string(items[1]);
    return out;
  }
  out.Payload = std::string(items[1]);
  // Parameters start right after the payload unless a target was taken. A two-item line such as
  // DOMAIN,example.com leaves the target empty.
  size_t paramsFrom = 2;
  if (needTarget && items.size() > 2) {
    out.Target = std::string(items[2]);
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < items.size(); ++i) out.Params.emplace_back(items[i]);
  return out;
}

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          std::span<const std::string> params, const ParseContext& ctx) {
  std::string upper = ToUpperAscii(type);
  // Comes before the registry lookup, so an unknown keyword with an empty payload is reported as
  // missing parameters and not as unsupported.
  if (upper != "MATCH" && payload.empty()) {
    return Fail(Errorf("missing subsequent parameters: %s", upper));
  }
  const auto& reg = registry();
  auto it = reg.find(upper);
  if (it == reg.end()) return Fail(Errorf("unsupported rule type: %s", upper));
  return it->second(payload, std::string(target), params, ctx);
}

// Checks run in a fixed order: target present, target known, rule parsed, rule sets known. The
// first failure decides the message, and the index in it counts from zero.
Result<std::vector<RulePtr>> ParseRuleList(std::string_view listName,
                                           std::span<const std::string> lines,
                                           const RuleListOptions& opts) {
  ParseContext ctx{opts.SubRules, opts.Providers, opts.InSubRuleList};
  std::vector<RulePtr> rules;
  rules.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    RulePayload p = ParseRulePayload(line, true);
    if (p.Target.empty())
      return Fail(Errorf("%s[%d] [%s] error: format invalid", listName, i, line));
    if (p.Type == "SUB-RULE") {
      if (!opts.SubRules || !opts.SubRules->count(p.Target)) {
        return Fail(
            Errorf("%s[%d] [%s] error: sub-rule [%s] not found", listName, i, line, p.Target));
      }
    } else if (!opts.HasProxy || !opts.HasProxy(p.Target)) {
      return Fail(Errorf("%s[%d] [%s] error: proxy [%s] not found", listName, i, line, p.Target));
    }
    auto rule = ParseRule(p.Type, p.Payload, p.Target, p.Params, ctx);
    if (!rule) return Fail(Errorf("%s[%d] [%s] error: %w", listName, i, line, rule.error()));
    // Asked of the finished rule and not of the line, because a RULE-SET may sit inside a logic
    // rule: AND,((RULE-SET,other)),DIRECT reports other. It has to happen before the rule is moved
    // away below.
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!opts.HasRuleProvider || !opts.HasRuleProvider(name)) {
        return Fail(Errorf("%s[%d] [%s] error: rule set [%s] not found", listName, i, line, name));
      }
    }
    if (opts.Wrap) {
      rules.push_back(std::make_shared<RuleWrapper>(std::move(*rule)));
    } else {
      rules.push_back(std::move(*rule));
    }
  }
  return rules;
}

Result<constant::SubRuleTablePtr> ParseSubRules(const SubRuleLines& lists,
                                                const RuleListOptions& opts) {
  // Every name exists before any list is parsed, so SUB-RULE lines can name later lists.
  auto table = std::make_shared<constant::SubRuleTable>();
  for (const auto& [name, lines] : lists) {
    // A repeated name shares one table entry, and the later list replaces the earlier one in the
    // loop below.
    if (name.empty()) return Fail("sub-rule name is empty");
    (*table)[name];
  }
  RuleListOptions listOpts = opts;
  // Rules parsed below see this table while it is still being filled, so they can rely on a
  // target's name but not yet on its contents.
  listOpts.SubRules = table;
  listOpts.Wrap = false;
  listOpts.InSubRuleList = true;
  for (const auto& [name, lines] : lists) {
    auto rules = ParseRuleList(Sprintf("sub-rules[%s]", name), lines, listOpts);
    if (!rules) return Fail(rules.error());
    (*table)[name] = std::move(*rules);
  }

  // Depth-first along SUB-RULE targets; a list already on the path is a cycle.
  std::vector<std::string> path;
  std::unordered_set<std::string> done;
  // Fails on the first cycle below name. path holds the lists now being walked and done the
  // finished ones; a name moves to done when it leaves path, so it is never in both.
  std::function<Status(const std::string&)> walk = [&](const std::string& name) -> Status {
    if (std::find(path.begin(), path.end(), name) != path.end()) {
      std::string text;
      for (const auto& p : path) text += p + "->";
      // The text starts at the list where the walk began: if X leads into a loop of A and B, it
      // reads X->A->B->A.
      return Fail(Errorf("sub-rule error: circular references [%s]", text + name));
    }
    // A list shared by several others is walked once.
    if (done.count(name)) return Ok();
    path.push_back(name);
    const auto& rules = table->at(name);
    for (size_t i = 0; i < rules.size(); ++i) {
      // Looking at the list's direct rules is enough, since operands of logic rules are parsed
      // without a table and cannot be SUB-RULEs.
      if (rules[i]->Type() != RuleType::SubRules) continue;
      const std::string& target = rules[i]->Adapter();
      if (!table->count(target)) {
        return Fail(Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target));
      }
      // The early return leaves path unpopped, which does no harm because the whole parse ends
      // here.
      if (auto st = walk(target); !st) return st;
    }
    path.pop_back();
    done.insert(name);
    return Ok();
  };
  // Starts from each list in turn, so a cycle that the first list does not lead to is found as
  // well.
  for (const auto& [name, lines] : lists) {
    if (auto st = walk(name); !st) return Fail(st.error());
  }
  // Hands the table out as pointer to const; filling ends here.
  return constant::SubRuleTablePtr(table);
}

}  // namespace korvel::rules

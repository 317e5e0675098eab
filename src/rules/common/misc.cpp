/*
 * Connection attributes other than addresses and domains are matched here: ports, DSCP, inbound
 * name, user and type, network, and the owning process. Each factory turns its payload text into
 * ranges, a list, an enum value or a compiled pattern and reports bad text as an error, so Match
 * has no parsing left to do. The resulting rules keep their settings unchanged and read the
 * metadata passed to them. Process rules first call the helper's FindProcess, if set, before they
 * read the process fields.
 */
#include <algorithm>

#include "common/format.hpp"
#include "component/cidr/int_ranges.hpp"
#include "rules/common/basic.hpp"
#include "rules/common/regex.hpp"

namespace korvel::rules {

namespace {

using constant::NetWork;
using constant::Type;

// One class serves three rule types: the kind selects both the type reported and the metadata port
// that is tested.
class Port final : public BaseRule {
 public:
  Port(std::string payload, std::string adapter, PortKind kind, cidr::IntRanges<uint16_t> r)
      : BaseRule(kind == PortKind::kSrc   ? RuleType::SrcPort
                 : kind == PortKind::kDst ? RuleType::DstPort
                                          : RuleType::InPort,
                 std::move(payload), std::move(adapter)),
        kind_(kind),
        ranges_(std::move(r)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    // Any kind other than source or destination reads the inbound port, in step with the type
    // chosen in the constructor.
    uint16_t port = kind_ == PortKind::kSrc   ? m.SrcPort
                    : kind_ == PortKind::kDst ? m.DstPort
                                              : m.InPort;
    return hit(ranges_.Check(port));
  }

 private:
  PortKind kind_;
  cidr::IntRanges<uint16_t> ranges_;
};

// Holds the accepted values as ranges; NewDSCP has already refused any range ending above 63.
class DSCP final : public BaseRule {
 public:
  DSCP(std::string payload, std::string adapter, cidr::IntRanges<uint8_t> r)
      : BaseRule(RuleType::DSCP, std::move(payload), std::move(adapter)), ranges_(std::move(r)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    return hit(ranges_.Check(m.DSCP));
  }

 private:
  cidr::IntRanges<uint8_t> ranges_;
};

// IN-NAME, IN-USER and REMATCH-NAME: the field equals one of the names.
class NameList final : public BaseRule {
 public:
  NameList(RuleType t, std::string payload, std::string adapter, std::vector<std::string> names)
      : BaseRule(t, std::move(payload), std::move(adapter)), names_(std::move(names)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    // The type selects the field, and anything other than InName or InUser reads RematchName. The
    // comparison is exact, including case. An unset, empty field cannot match, because splitNames
    // refuses empty names.
    const std::string& v = type_ == RuleType::InName   ? m.InName
                           : type_ == RuleType::InUser ? m.InUser
                                                       : m.RematchName;
    return hit(std::find(names_.begin(), names_.end(), v) != names_.end());
  }

 private:
  std::vector<std::string> names_;
};

// The list may hold more types than the payload has words, since "SOCKS" is expanded to two
// entries.
class InType final : public BaseRule {
 public:
  InType(std::string payload, std::string adapter, std::vector<constant::Type> types)
      : BaseRule(RuleType::InType, std::move(payload), std::move(adapter)),
        types_(std::move(types)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    return hit(std::find(types_.begin(), types_.end(), m.Type) != types_.end());
  }

 private:
  std::vector<constant::Type> types_;
};

class Network final : public BaseRule {
 public:
  Network(std::string payload, std::string adapter, NetWork n)
      : BaseRule(RuleType::Network, std::move(payload), std::move(adapter)), network_(n) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    return hit(m.NetWork == network_);
  }

 private:
  NetWork network_;
};

// Accepts every connection, so within a list that stops at the first match the rules after it are
// not reached. Its payload is empty.
class MatchAll final : public BaseRule {
 public:
  explicit MatchAll(std::string adapter) : BaseRule(RuleType::Match, "", std::move(adapter)) {}
  RuleMatch Match(Metadata&, const RuleMatchHelper&) const override { return hit(true); }
};

// Returns a reference into the metadata, valid only as long as that object lives and the field is
// unchanged. Call it after FindProcess, so that a field filled by the search is seen.
const std::string& processField(const Metadata& m, ProcessField f) {
  return f == ProcessField::kName ? m.Process : m.ProcessPath;
}

// Compares the whole name or path, ignoring the case of ASCII letters only; other bytes must be
// identical.
class Process final : public BaseRule {
 public:
  Process(std::string payload, std::string adapter, ProcessField f)
      : BaseRule(f == ProcessField::kName ? RuleType::ProcessName : RuleType::ProcessPath,
                 std::move(payload), std::move(adapter)),
        field_(f) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    // The callback is optional. Without it the rule tests whatever the metadata already holds.
    if (helper.FindProcess) helper.FindProcess();
    return hit(EqualFoldAscii(processField(m, field_), payload_));
  }

 private:
  ProcessField field_;
};

// The expression may match anywhere in the field. A pattern that must cover the whole name needs
// its own ^ and $.
class ProcessRegex final : public BaseRule {
 public:
  ProcessRegex(std::string payload, std::string adapter, ProcessField f, Regex re)
      : BaseRule(f == ProcessField::kName ? RuleType::ProcessNameRegex : RuleType::ProcessPathRegex,
                 std::move(payload), std::move(adapter)),
        field_(f),
        re_(std::move(re)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    if (helper.FindProcess) helper.FindProcess();
    return hit(re_.Match(processField(m, field_)));
  }

 private:
  ProcessField field_;
  Regex re_;
};

class ProcessWildcard final : public BaseRule {
 public:
  // The lowered pattern is made from the base's payload_, not from the parameter, which has
  // already been moved away when the members are initialised. The base keeps the original spelling
  // for display.
  ProcessWildcard(std::string payload, std::string adapter, ProcessField f)
      : BaseRule(f == ProcessField::kName ? RuleType::ProcessNameWildcard
                                          : RuleType::ProcessPathWildcard,
                 std::move(payload), std::move(adapter)),
        field_(f),
        lowered_(ToLowerAscii(payload_)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    if (helper.FindProcess) helper.FindProcess();
    // Both sides are in lower case here, which makes the match ignore case. The lowered text is a
    // temporary that lives until the end of this full expression, so its view must not be stored.
    return hit(WildcardMatches(lowered_, LowerHost(processField(m, field_)).View()));
  }

 private:
  ProcessField field_;
  std::string lowered_;
};

// Splits at "/" and trims white space; an empty item fails with emptyError.
Result<std::vector<std::string>> splitNames(std::string_view payload, const char* emptyError) {
  std::vector<std::string> out;
  for (;;) {
    size_t slash = payload.find('/');
    // Without a slash the position is npos and substr returns all that is left, which makes this
    // the last item.
    std::string_view item = payload.substr(0, slash);
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!item.empty() && sp(item.front())) item.remove_prefix(1);
    while (!item.empty() && sp(item.back())) item.remove_suffix(1);
    // "a / b" gives "a" and "b". "a//b", "a/" and an empty payload all reach this point with an
    // empty item and fail as a whole.
    if (item.empty()) return Fail(emptyError);
    out.emplace_back(item);
    if (slash == std::string_view::npos) break;
    payload.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Result<RulePtr> NewPort(std::string_view payload, std::string adapter, PortKind kind) {
  auto r = cidr::NewUnsignedRanges<uint16_t>(payload);
  if (!r) return Fail(Errorf("payloadRule error, %s", r.error()));
  // A payload can parse without error and still yield no range; such a rule could not match any
  // port, so it is refused.
  if (r->Empty()) return Fail("payloadRule error");
  r->Merge();
  return std::make_shared<Port>(std::string(payload), std::move(adapter), kind, std::move(*r));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter) {
  auto r = cidr::NewUnsignedRanges<uint8_t>(payload);
  if (!r) return Fail(Errorf("parse DSCP rule fail: %w", r.error()));
  // DSCP has six bits, so 63 is its largest value, while the 8-bit parser accepts up to 255.
  // Looking at the end of each range is enough: 10-70 fails because of the 70.
  for (const auto& range : r->Ranges()) {
    if (range.End > 63) return Fail("DSCP couldn't be negative or exceed 63");
  }
  return std::make_shared<DSCP>(std::string(payload), std::move(adapter), std::move(*r));
}

// The list is split only for matching; the rule keeps the payload as it was written, with its
// spaces and slashes.
Result<RulePtr> NewInName(std::string_view payload, std::string adapter) {
  auto names = splitNames(payload, "in name couldn't be empty");
  if (!names) return Fail(names.error());
  return std::make_shared<NameList>(RuleType::InName, std::string(payload), std::move(adapter),
                                    std::move(*names));
}

Result<RulePtr> NewInUser(std::string_view payload, std::string adapter) {
  auto names = splitNames(payload, "in user couldn't be empty");
  if (!names) return Fail(names.error());
  return std::make_shared<NameList>(RuleType::InUser, std::string(payload), std::move(adapter),
                                    std::move(*names));
}

Result<RulePtr> NewRematchName(std::string_view payload, std::string adapter) {
  auto names = splitNames(payload, "rematch name couldn't be empty");
  if (!names) return Fail(names.error());
  return std::make_shared<NameList>(RuleType::RematchName, std::string(payload), std::move(adapter),
                                    std::move(*names));
}

Result<RulePtr> NewInType(std::string_view payload, std::string adapter) {
  auto names = splitNames(payload, "in type couldn't be empty");
  if (!names) return Fail(names.error());
  std::vector<constant::Type> types;
  for (const auto& name : *names) {
    std::string upper = ToUpperAscii(name);
    // "SOCKS" is a shorthand for both protocol versions and is handled before ParseType. "socks"
    // alone therefore yields two types.
    if (upper == "SOCKS") {
      types.push_back(Type::kSOCKS4);
      types.push_back(Type::kSOCKS5);
      continue;
    }
    auto t = constant::ParseType(upper);
    // One unknown name rejects the whole line, even when the other names are good.
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  // The payload is stored in upper case, so "socks" and "SOCKS" give rules with the same text.
  return std::make_shared<InType>(ToUpperAscii(payload), std::move(adapter), std::move(types));
}

// Either case is accepted, but the stored payload is the fixed lower-case word, so "Tcp" is shown
// as "tcp".
Result<RulePtr> NewNetwork(std::string_view payload, std::string adapter) {
  std::string upper = ToUpperAscii(payload);
  if (upper == "TCP") return std::make_shared<Network>("tcp", std::move(adapter), NetWork::kTCP);
  if (upper == "UDP") return std::make_shared<Network>("udp", std::move(adapter), NetWork::kUDP);
  return Fail("unsupported network type, only TCP/UDP");
}

Result<RulePtr> NewMatch(std::string adapter) {
  return std::make_shared<MatchAll>(std::move(adapter));
}

// Any text is accepted, as there is no syntax to check.
Result<RulePtr> NewProcess(std::string_view payload, std::string adapter, ProcessField field) {
  return std::make_shared<Process>(std::string(payload), std::move(adapter), field);
}

// Compiling here means a faulty pattern is reported when the line is parsed. Compile is called
// with its default, so case is ignored.
Result<RulePtr> NewProcessRegex(std::string_view payload, std::string adapter, ProcessField field) {
  auto re = Regex::Compile(payload);
  if (!re) return Fail(re.error());
  return std::make_shared<ProcessRegex>(std::string(payload), std::move(adapter), field,
                                        std::move(*re));
}

Result<RulePtr> NewProcessWildcard(std::string_view payload, std::string adapter,
                                   ProcessField field) {
  return std::make_shared<ProcessWildcard>(std::string(payload), std::move(adapter), field);
}

// This rule type is recognised but refused whatever its payload, so the line fails with a reason.
Result<RulePtr> NewUid(std::string_view, std::string) {
  return Fail("uid rule not support this platform");
}

}  // namespace korvel::rules

/*
 * Decodes and parses a configuration without starting it and gathers what it finds as diagnostics
 * with places. CheckConfigFile reads the bytes and passes them to CheckConfigText, which goes in
 * stages: YAML tree, unknown keys, raw decode, full parse; an error that a stage reports ends the
 * check there. The YAML tree is kept beside the decoded form because it holds the positions:
 * Locator walks it to turn a key path, list index or name from an error's text into a line and
 * column. That matching rests on the engine's wording, so a reworded message can lose its place
 * but keeps its text. The full parse also changes process-wide state: log output, log level,
 * factories and the downloader.
 */
#include "check.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/format.hpp"
#include "common/value/value.hpp"
#include "component/geodata/geodata.hpp"
#include "config/config_json.hpp"
#include "config/factory.hpp"
#include "log/log.hpp"

namespace korvel::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
using value::Node;

// Warnings do not count, so a document with nothing worse than unknown keys passes; an empty list
// gives false.
bool CheckResult::HasErrors() const {
  return std::any_of(Items.begin(), Items.end(), [](const Diagnostic& d) { return d.IsError; });
}

std::string Format(const std::string& path, const Diagnostic& d) {
  std::string out = path;
  if (d.Line != 0) out += Sprintf(":%d:%d", d.Line, d.Column);
  out += d.IsError ? ": " : ": warning: ";
  return out + d.Message;
}

namespace {

// Counts the insertions, deletions and replacements that turn a into b, keeping a single row of
// the usual table. After round i, row[j] is the distance from the first i characters of a to the
// first j of b. Two swapped letters cost 2: "prot" to "port" replaces both r and o.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  // Row zero: j characters come from an empty prefix by j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous round's value here. It has to be saved before the
      // overwrite, because the next column needs it as its diagonal.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string NearestKey(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  // The tolerance grows with the key: one edit below 5 characters, then a third of the length, at
  // most 3. So 5 characters allow 1, 6 allow 2, and 9 or more allow 3. From the first hit on, the
  // variable holds the best distance instead.
  size_t bestDistance = key.size() < 5 ? 1 : std::min<size_t>(3, key.size() / 3);
  for (const auto& k : known) {
    size_t d = editDistance(key, k);
    // The first hit may lie right at the limit; later ones must be strictly nearer, so of two
    // equally near keys the earlier in `known` is kept.
    if (d <= bestDistance && (best.empty() || d < bestDistance)) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

namespace {

// The keys the decoder knows: the top level, and inside each section that is a record (a
// map whose keys are fixed), that section's keys. Taken from the JSON form of the defaults,
// which lists every key in its document spelling except the rule list's.
struct KnownKeys {
  std::vector<std::string> top;
  std::map<std::string, std::vector<std::string>> sections;  // "dns", "dns.fallback-filter"
};

// Records the keys of one object under its dotted path and recurses into nested objects first, so
// "dns" and "dns.fallback-filter" end up as separate entries of the same flat map.
void collectSection(const std::string& prefix, const json::object& o, KnownKeys& k) {
  std::vector<std::string> keys;
  for (const auto& [key, v] : o) {
    keys.emplace_back(key);
    // An object that is empty in the defaults gives no key names to compare with. It gets no
    // section, and unknownKeys then leaves the inside of that map alone.
    if (v.is_object() && !v.as_object().empty()) {
      collectSection(prefix + "." + std::string(key), v.as_object(), k);
    }
  }
  k.sections[prefix] = std::move(keys);
}

// Built on the first call and shared from then on; the reference stays valid for the rest of the
// process.
const KnownKeys& knownKeys() {
  static const KnownKeys k = [] {
    KnownKeys out;
    json::value defaults = config::RawConfigToJson(config::DefaultRawConfig());
    for (const auto& [key, v] : defaults.as_object()) {
      // Without this swap a document's "rules" key would be reported as unknown.
      std::string name = key == "rule" ? "rules" : std::string(key);
      out.top.push_back(name);
      if (v.is_object() && !v.as_object().empty()) collectSection(name, v.as_object(), out);
    }
    return out;
  }();
  return k;
}

// Allowed values of the enumerations, by key path, for errors that do not list them.
std::optional<std::string_view> allowedValues(std::string_view path) {
  // Keys and values are views of string literals, which live as long as the program, so the
  // returned view needs no owner.
  static const std::map<std::string_view, std::string_view> kAllowed = {
      {"mode", "rule, global, direct"},
      {"log-level", "debug, info, warning, error, silent"},
      {"find-process-mode", "always, strict, off"},
      {"dns.enhanced-mode", "normal, fake-ip, redir-host"},
      {"dns.fake-ip-filter-mode", "blacklist, whitelist, rule"},
      {"tun.stack", "system, gvisor, mixed"},
  };
  auto it = kAllowed.find(path);
  if (it == kAllowed.end()) return std::nullopt;
  return it->second;
}

// Finds nodes of the YAML tree for the clues in an error message. It shares ownership of the
// document; the node pointers it hands out point into that document and must not outlive it.
class Locator {
 public:
  explicit Locator(std::shared_ptr<const value::Document> doc) : doc_(std::move(doc)) {}

  // A null node gives a default Position, so a failed lookup can be passed straight in.
  value::Position Where(const Node* n) const { return n ? doc_->Where(*n) : value::Position{}; }

  // Follows a key path such as "proxy-groups[3].interval" or "hosts.example.com" as far as
  // the document goes; nullptr when not even its first step exists. Keys may hold dots, so
  // at each map the longest key that prefixes the rest wins.
  const Node* Resolve(std::string_view path) const { return resolve(&doc_->Root(), path, true); }

  // The entry of a list whose "name" is `name` (the `nth` such entry, 0-based).
  const Node* Named(std::string_view list, std::string_view name, int nth = 0) const {
    const Node* l = doc_->Root().IsMap() ? doc_->Root().Find(list) : nullptr;
    if (!l || !l->IsList()) return nullptr;
    for (const Node& item : *l) {
      const Node* n = item.IsMap() ? item.Find("name") : nullptr;
      // The count goes down only on a matching name, because the earlier tests stop the expression
      // first. With nth 1 the first match is passed over and the second returned, the entry that a
      // duplicate-name error is about.
      if (n && n->IsScalar() && n->Text() == name && nth-- == 0) return &item;
    }
    return nullptr;
  }

  // 0 also covers a missing key and a value that is not a list, so an index compared with it is
  // out of range in those cases.
  size_t ListSize(std::string_view list) const {
    const Node* l = doc_->Root().IsMap() ? doc_->Root().Find(list) : nullptr;
    return l && l->IsList() ? l->Size() : 0;
  }

  const value::Document& doc() const { return *doc_; }

 private:
  // Takes one step (an index or a key) and recurses on the rest. `first` is true until a step has
  // succeeded: a miss then gives nullptr, later it gives the deepest node reached. For "dns.foo"
  // without a foo, that is the value of dns, so the error still points into the right section.
  const Node* resolve(const Node* at, std::string_view rest, bool first) const {
    if (rest.empty()) return at;
    if (rest.front() == '.') rest.remove_prefix(1);
    if (rest.front() == '[' && at->IsList()) {
      size_t close = rest.find(']');
      if (close == std::string_view::npos) return at;
      auto index = value::ParseInt64(rest.substr(1, close - 1), false);
      // An index that is unreadable, negative or past the end stops at the list itself: [3] on a
      // list of three entries gives the list. The sign is tested before the cast, which would turn
      // -1 into a huge number.
      if (!index || *index < 0 || static_cast<uint64_t>(*index) >= at->Size()) return at;
      return resolve(&(*at)[static_cast<size_t>(*index)], rest.substr(close + 1), false);
    }
    if (!at->IsMap()) return first ? nullptr : at;
    const value::Entry* best = nullptr;
    for (const value::Entry* e = at->Entries(); e != at->EntriesEnd(); ++e) {
      if (!e->key.IsScalar()) continue;
      std::string_view k = e->key.Text();
      if (rest.substr(0, k.size()) != k) continue;
      // The key has to end where a path step ends: "dns" fits "dns" and "dns.listen" but not
      // "dnsx".
      if (rest.size() > k.size() && rest[k.size()] != '.' && rest[k.size()] != '[') continue;
      // With the keys "a" and "a.b", the path "a.b.c" goes on from "a.b" with ".c" left over.
      if (!best || k.size() > best->key.Text().size()) best = e;
    }
    if (!best) return first ? nullptr : at;
    return resolve(&best->value, rest.substr(best->key.Text().size()), false);
  }

  std::shared_ptr<const value::Document> doc_;
};

// "text (at path, line 4, column 18)" -> the text with "(at path)" kept, and the place.
struct Located {
  std::string text;
  std::string path;
  uint32_t line = 0, column = 0;
};

Located splitLocation(const std::string& message) {
  Located out{message, "", 0, 0};
  // The last " (" is taken, so parentheses earlier in the message stay part of its text.
  size_t open = message.rfind(" (");
  if (open == std::string::npos || message.back() != ')') return out;
  // The 3 covers " (" and the closing ")": in "x (ab)", with size 6 and open 1, two characters are
  // taken from position 3.
  std::string inner = message.substr(open + 2, message.size() - open - 3);
  std::vector<std::string> kept;
  std::stringstream parts(inner);
  std::string part;
  bool any = false;
  while (std::getline(parts, part, ',')) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    unsigned n = 0;
    if (std::sscanf(part.c_str(), "line %u", &n) == 1) {
      out.line = n;
      any = true;
    } else if (std::sscanf(part.c_str(), "column %u", &n) == 1) {
      out.column = n;
      any = true;
    } else if (part.rfind("at ", 0) == 0) {
      out.path = part.substr(3);
      kept.push_back(part);
      any = true;
    } else {
      return out;  // parentheses of the message itself
    }
  }
  if (!any) return out;
  out.text = message.substr(0, open);
  if (!kept.empty()) out.text += " (" + kept.front() + ")";
  return out;
}

// A list index at the start of a parse error: "rules[6] [...] error: ...",
// "dns.fake-ip-filter[2] [...]", "proxy group[1]: ...", "proxy 3: ...".
struct Indexed {
  std::string list;
  long index = -1;
};

// "rules[6] [...]" gives {"rules", 6} through the bracket right after the leading word. "proxy
// group[1]: ..." stops at the space instead and falls through to the patterns below, giving
// {"proxy-groups", 1}. An index of -1 means that no form matched.
Indexed leadingIndex(const std::string& m) {
  Indexed out;
  size_t i = 0;
  while (i < m.size() && (std::isalnum(static_cast<unsigned char>(m[i])) || m[i] == '-' ||
                          m[i] == '.' || m[i] == '_'))
    ++i;
  std::string head = m.substr(0, i);
  if (i < m.size() && m[i] == '[' && !head.empty()) {
    out.list = head;
    out.index = std::strtol(m.c_str() + i + 1, nullptr, 10);
    return out;
  }
  unsigned n = 0;
  if (std::sscanf(m.c_str(), "proxy group[%u]", &n) == 1 ||
      std::sscanf(m.c_str(), "proxy group %u:", &n) == 1) {
    return {"proxy-groups", static_cast<long>(n)};
  }
  if (std::sscanf(m.c_str(), "proxy %u:", &n) == 1) return {"proxies", static_cast<long>(n)};
  return out;
}

// The name between the first pair of delimiters after `prefix`, e.g. "proxy [x] ..." -> x.
std::optional<std::string> between(const std::string& m, std::string_view prefix, char open,
                                   char close) {
  if (m.rfind(prefix, 0) != 0) return std::nullopt;
  size_t a = m.find(open, prefix.size());
  // A missing opening delimiter makes b npos too, so the one test below covers both.
  size_t b = a == std::string::npos ? a : m.find(close, a + 1);
  if (b == std::string::npos) return std::nullopt;
  return m.substr(a + 1, b - a - 1);
}

// Finds where a parse error belongs. `raw` lets an ambiguous "proxy N:" (outbounds and
// listener entries share that wording) be told apart by parsing once more without the
// listeners.
const Node* locateParseError(const Locator& loc, const std::string& message,
                             const config::RawConfig& raw) {
  // A path that the message states itself is the most exact clue and is tried before the guesses
  // below. The 5 skips " (at ", and the path ends at the next comma or parenthesis.
  if (size_t at = message.find(" (at "); at != std::string::npos) {
    size_t end = message.find_first_of(",)", at + 5);
    if (const Node* n = loc.Resolve(message.substr(at + 5, end - at - 5))) return n;
  }
  Indexed ix = leadingIndex(message);
  if (ix.index >= 0) {
    std::string list = ix.list;
    // An index beyond the listeners cannot mean one of them, which saves the second parse.
    if (list == "proxies" && static_cast<size_t>(ix.index) < loc.ListSize("listeners")) {
      // Works on a copy, so the caller's raw configuration keeps its listeners. If the parse now
      // succeeds or fails with other words, the listeners caused the error; the same words again
      // mean the outbound did.
      config::RawConfig without = raw;
      without.Listeners.clear();
      auto again = config::ParseRawConfig(without);
      if (again || again.error().Text() != message) list = "listeners";
    }
    std::string path = Sprintf("%s[%d]", list, ix.index);
    if (const Node* n = loc.Resolve(path)) return n;
    // The rules of a sub-rule are reported under the sub-rule's own name, which is no top-level
    // key; "name[2]" is therefore tried as "sub-rules.name[2]" as well.
    if (const Node* n = loc.Resolve("sub-rules." + path)) return n;
  }
  if (auto name = between(message, "proxy [", '[', ']')) {
    const Node* p = loc.Named("proxies", *name);
    if (p && message.find("dialer-proxy") != std::string::npos) {
      if (const Node* d = p->Find("dialer-proxy")) return d;
    }
    if (p) return p;
  }
  struct Duplicate {
    std::string_view prefix, suffix, list;
  };
  for (const Duplicate& d : {Duplicate{"proxy group ", ": the duplicate name", "proxy-groups"},
                             Duplicate{"listener ", " is the duplicate name", "listeners"},
                             Duplicate{"proxy ", " is the duplicate name", "proxies"}}) {
    // The size test comes first: it keeps the offset for compare from wrapping below zero and
    // demands a name of at least one character. "listener web is the duplicate name" gives "web",
    // and Named then looks for its second entry.
    if (message.rfind(d.prefix, 0) == 0 && message.size() > d.prefix.size() + d.suffix.size() &&
        message.compare(message.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0) {
      std::string name = message.substr(d.prefix.size(),
                                        message.size() - d.prefix.size() - d.suffix.size());
      if (const Node* n = loc.Named(d.list, name, 1)) return n;
    }
  }
  // Errors that name only their section.
  static const std::pair<std::string_view, std::string_view> kSections[] = {
      {"DNS ", "dns"},           {"dns.", "dns"},        {"load GeoIP dns", "dns"},
      {"hosts ", "hosts"},       {"tunnel ", "tunnels"}, {"invalid tunnel", "tunnels"},
      {"sub-rule", "sub-rules"}, {"sniffer", "sniffer"}, {"error in ", "sniffer"},
      {"not find the sniffer", "sniffer"},
      {"external UI", "external-ui-name"},
  };
  for (const auto& [prefix, section] : kSections) {
    if (message.rfind(prefix, 0) == 0) {
      const Node* root = &loc.doc().Root();
      const value::Entry* e = root->IsMap() ? root->Entries() : nullptr;
      for (; e && e != root->EntriesEnd(); ++e) {
        // Points at the key rather than its value, so the place is the line where the section's
        // name stands.
        if (e->key.IsScalar() && e->key.Text() == section) return &e->key;
      }
    }
  }
  // "max-udp-sessions: -1 is negative (0 means no limit)": a key at the start.
  if (size_t colon = message.find(':'); colon != std::string::npos) {
    if (const Node* n = loc.Resolve(message.substr(0, colon))) return n;
  }
  return nullptr;
}

// Compares the document with the keys of the defaults and adds a warning for each one the defaults
// lack; a misspelt key does not fail the check by itself.
void unknownKeys(const Locator& loc, std::vector<Diagnostic>& out) {
  const KnownKeys& known = knownKeys();
  // The lambda receives itself as `self`, since a lambda declared with auto cannot name itself
  // inside its own body.
  auto check = [&](const Node& map, const std::string& prefix,
                   const std::vector<std::string>& keys, auto& self) -> void {
    for (const value::Entry* e = map.Entries(); e != map.EntriesEnd(); ++e) {
      if (!e->key.IsScalar()) continue;
      std::string key(e->key.Text());
      std::string path = prefix.empty() ? key : prefix + "." + key;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        value::Position p = loc.Where(&e->key);
        std::string hint = NearestKey(key, keys);
        out.push_back({false, p.Line, p.Column,
                       hint.empty() ? Sprintf("%s: unknown key", path)
                                    : Sprintf("%s: unknown key, did you mean %s?", path, hint)});
        // An unknown key is not entered: there is no key list to compare its children with.
        continue;
      }
      auto sub = known.sections.find(path);
      if (sub != known.sections.end() && e->value.IsMap()) self(e->value, path, sub->second, self);
    }
  };
  const Node& root = loc.doc().Root();
  if (root.IsMap()) check(root, "", known.top, check);
}

bool anyListener(const config::Config& c) {
  const auto& in = c.General.Inbound;
  return in.Port || in.SocksPort || in.MixedPort || in.RedirPort || in.TProxyPort ||
         !in.ShadowSocksConfig.empty() || !in.VmessConfig.empty() || in.Tun.Enable ||
         in.TuicServer.Enable || !c.Listeners.empty() || !c.Tunnels.empty() ||
         (c.DNS.Enable && !c.DNS.Listen.empty());
}

}  // namespace

CheckResult CheckConfigText(std::string text, bool downloads) {
  CheckResult r;
  auto doc = value::Document::ParseYAML(text);
  if (!doc) {
    Located l = splitLocation(doc.error().Text());
    r.Items.push_back({true, l.line, l.column, l.text});
    return r;
  }
  Locator loc(*doc);
  const Node& root = (*doc)->Root();
  // A document without content and an empty map are treated alike, as an error without a place.
  if (root.IsNull() || (root.IsMap() && root.Size() == 0)) {
    r.Items.push_back({true, 0, 0, "the configuration is empty: nothing would listen"});
    return r;
  }
  // Runs before the decode, so a misspelt key is reported even when the decode fails afterwards.
  unknownKeys(loc, r.Items);

  auto raw = config::UnmarshalRawConfigOwned(std::move(text));
  if (!raw) {
    // The decoder can report several errors as lines of one text; each line becomes a diagnostic
    // with its own place.
    std::stringstream lines(raw.error().Text());
    std::string line;
    while (std::getline(lines, line)) {
      Located l = splitLocation(line);
      // An error at the path "mode" gets ", allowed: rule, global, direct" added; paths outside
      // the table stay as they are.
      if (auto allowed = allowedValues(l.path)) l.text += Sprintf(", allowed: %s", *allowed);
      r.Items.push_back({true, l.line, l.column, l.text});
    }
    return r;
  }
  if (root.IsMap()) {
    if (const Node* list = root.Find("listeners"); list && list->IsList()) {
      for (const Node& item : *list) {
        const Node* name = item.IsMap() ? item.Find("name") : nullptr;
        const Node* type = item.IsMap() ? item.Find("type") : nullptr;
        // A missing or odd name or type is stored as "", so there is one pair for each entry of
        // the list.
        r.ListenerTypes.emplace_back(name && name->IsScalar() ? name->Text() : "",
                                     type && type->IsScalar() ? type->Text() : "");
      }
    }
  }
  // The parser's own warnings (an outbound type this build lacks, ...) are part of the
  // answer; its log lines are not printed as such.
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  // Neither the output nor the level set here is put back on return, so the calling process logs
  // with these settings afterwards.
  if (devNull) log::SetOutput(devNull);
  log::SetLevel(log::Level::kWarning);
  auto sub = log::Subscribe(log::Filter::kLevelInForce);
  // A check opens nothing: a geo database that is missing is not downloaded here (the
  // factories install the real downloader once; this one replaces it in this process).
  config::RegisterBuiltinFactories();
  if (!downloads) {
    geodata::SetDownloader([](geodata::Database, const std::string&, const std::string& path) {
      return Status(Fail(Sprintf("%s is missing, and a check downloads nothing (run does)", path)));
    });
  }
  auto parsed = config::ParseRawConfig(*raw);
  if (sub) {
    while (auto ev = (*sub)->TryReceive()) {
      if (ev->LogLevel != log::Level::kWarning) continue;
      value::Position p;
      // "[Config] proxy NAME: ..." gives NAME, whose outbound entry supplies the place; other
      // warnings go out without one.
      if (auto name = between(ev->Payload, "[Config] proxy", ' ', ':')) {
        p = loc.Where(loc.Named("proxies", *name));
      }
      r.Items.push_back({false, p.Line, p.Column, ev->Payload});
    }
    log::UnSubscribe(*sub);
  }
  // The warnings have been added by now, so they are kept, ahead of the error, when the parse
  // fails.
  if (!parsed) {
    std::string message = parsed.error().Text();
    value::Position p = loc.Where(locateParseError(loc, message, *raw));
    r.Items.push_back({true, p.Line, p.Column, message});
    return r;
  }
  if (!anyListener(**parsed)) {
    r.Items.push_back({false, 0, 0,
                       "no listener is configured (mixed-port, port, socks-port, listeners, "
                       "tunnels, ...): nothing would accept connections"});
  }
  // Set on this path alone: after an error Parsed is null, so callers must look at HasErrors
  // before they use it.
  r.Parsed = *parsed;
  return r;
}

CheckResult CheckConfigFile(const std::string& path, bool downloads) {
  std::error_code ec;
  // Tested apart because opening a directory as a stream can succeed on Linux and fail only at the
  // read. With the error_code form a missing path gives false instead of throwing, and the open
  // below reports it.
  if (fs::is_directory(path, ec)) {
    return CheckResult{{{true, 0, 0, "is a directory, not a configuration file"}}, nullptr, {}};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return CheckResult{{{true, 0, 0, Sprintf("cannot read: %s", std::strerror(errno))}}, nullptr,
                       {}};
  }
  std::stringstream buf;
  buf << in.rdbuf();
  return CheckConfigText(buf.str(), downloads);
}

}  // namespace korvel::cli

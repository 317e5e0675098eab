#pragma once
// The static hosts table: domain patterns mapped to addresses or to another name (an alias),
// consulted before any resolver by the process-wide lookups (resolver.hpp) and, for names it
// does not hold, the operating system's hosts file.
//
// The table is an immutable snapshot replaced whole by SetHosts (configuration apply); a
// search works on the snapshot it started with. All functions are thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "component/trie/domain_trie.hpp"

namespace korvel::resolver {

inline const Error kErrHostValueEmpty{"value is empty"};
inline const Error kErrHostInvalidDomain{"invalid domain"};
inline const Error kErrHostIPListEmpty{"ip list is empty"};
inline const Error kErrHostValueType{"value type is error"};

// Either a list of addresses or one name that the key is an alias of.
struct HostValue {
  bool IsDomain = false;
  std::vector<IpAddr> IPs;
  std::string Domain;

  // A uniformly random address; kErrHostValueType for an alias.
  Result<IpAddr> RandIP() const;
};

// One text that is an IP gives that address (IPv4-mapped unmapped); one text that is not an
// IP must hold a dot once outer dots are trimmed and becomes an alias; several texts must
// all be IPs. Errors: kErrHostValueEmpty, kErrHostInvalidDomain, kErrHostIPListEmpty, or
// the first address that does not parse.
Result<HostValue> NewHostValue(const std::vector<std::string>& texts);

using HostsTable = trie::DomainTrie<HostValue>;
using HostsPtr = std::shared_ptr<const HostsTable>;

// The configured table (nullptr: none).
void SetHosts(HostsPtr table);
HostsPtr Hosts();

// Whether names without an entry are looked up in the system hosts file (the "use-system-hosts"
// switch; DISABLE_SYSTEM_HOSTS set to a true value turns it off for the whole process).
void SetUseSystemHosts(bool on);
// The system hosts file ("/etc/hosts"); tests point it elsewhere.
void SetSystemHostsPath(std::string path);

struct HostsResult {
  // The last value the search reached; empty when neither the table nor the system file
  // knows the name.
  std::optional<HostValue> Value;
  // Value is of the kind asked for (addresses, or an alias when wantAlias).
  bool Found = false;
};

// Looks the host up, following aliases through the table until addresses are reached (or,
// with wantAlias, until an alias is reached). A chain that ends at a name without entry
// returns its last value as not found; callers may still use an alias from it.
// `system`: whether the system hosts file is asked when the configured table has no entry
// (addresses are never names there).
HostsResult SearchHosts(std::string_view host, bool wantAlias = false, bool system = true);

}  // namespace korvel::resolver

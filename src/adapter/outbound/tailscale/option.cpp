/*
 * Maps TailscaleOption to its proxy keys with a table made on the first Fields() call and reused
 * afterwards. Unlike the ssh, ssr and sudoku records, this one has no server or port.
 */
#include "adapter/outbound/tailscale/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Name is the one key here tagged without omitempty. AcceptRoutes and ExitNodeAllowLanAccess are
// optional bools, so an explicit false stays distinct from an absent key, which the plain bools
// Ephemeral and UDP cannot express.
const structure::Fields<TailscaleOption>& TailscaleOption::Fields() {
  using T = TailscaleOption;
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Hostname", &T::Hostname, R"(proxy:"hostname,omitempty")"),
      structure::Field("AuthKey", &T::AuthKey, R"(proxy:"auth-key,omitempty")"),
      structure::Field("ControlURL", &T::ControlURL, R"(proxy:"control-url,omitempty")"),
      structure::Field("StateDir", &T::StateDir, R"(proxy:"state-dir,omitempty")"),
      structure::Field("Ephemeral", &T::Ephemeral, R"(proxy:"ephemeral,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("AcceptRoutes", &T::AcceptRoutes, R"(proxy:"accept-routes,omitempty")"),
      structure::Field("ExitNode", &T::ExitNode, R"(proxy:"exit-node,omitempty")"),
      structure::Field("ExitNodeAllowLanAccess", &T::ExitNodeAllowLanAccess,
                       R"(proxy:"exit-node-allow-lan-access,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound

/*
 * Ties the members of SshOption to their proxy keys through one table of member pointers. Fields()
 * builds the table on its first call and hands every later caller a reference to the same one. The
 * table holds no option values, only where they live in a record.
 */
#include "adapter/outbound/ssh/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Password and private-key both carry omitempty, unlike username, so nothing here records that one
// of the two credentials must be given.
const structure::Fields<SshOption>& SshOption::Fields() {
  using T = SshOption;
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Username", &T::Username, R"(proxy:"username")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("PrivateKey", &T::PrivateKey, R"(proxy:"private-key,omitempty")"),
      structure::Field("PrivateKeyPassphrase", &T::PrivateKeyPassphrase,
                       R"(proxy:"private-key-passphrase,omitempty")"),
      structure::Field("HostKey", &T::HostKey, R"(proxy:"host-key,omitempty")"),
      structure::Field("HostKeyAlgorithms", &T::HostKeyAlgorithms,
                       R"(proxy:"host-key-algorithms,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound

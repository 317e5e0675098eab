#pragma once
// The option record of the "ssh" proxy type: SSH.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static const structure::Fields<SshOption>& Fields();
};

}  // namespace korvel::outbound

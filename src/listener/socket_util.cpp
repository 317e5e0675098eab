#include "listener/socket_util.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/format.hpp"

namespace korvel::listener {

Status ApplyListenOptions(int fd, const ListenConfig& lc, bool tcp) {
  if (tcp && InboundTfo()) {
    int qlen = 256;
    ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  if (lc.RouteMark != 0) {
    int mark = lc.RouteMark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(Errorf("set routing mark %d: %s", mark, std::strerror(errno)));
    }
  }
  return Ok();
}

}  // namespace korvel::listener

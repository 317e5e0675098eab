#pragma once
// Socket options and process facts the data path needs, behind one small interface so the
// dialer carries no platform conditionals. Every function works on a raw descriptor and is
// safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"

namespace korvel::platform {

// Binds the socket to a network interface (SO_BINDTODEVICE). Needs CAP_NET_RAW for most
// interfaces; the error carries the system code.
Status BindToDevice(int fd, std::string_view iface);
// Sets the routing mark (SO_MARK). Needs CAP_NET_ADMIN.
Status SetMark(int fd, uint32_t mark);
// Lets connect() carry the first write's data in the SYN (TCP_FASTOPEN_CONNECT).
Status SetFastOpenConnect(int fd);
// Keep-alive on (with idle time and probe interval when non-zero) or off.
Status SetKeepAlive(int fd, bool on, std::chrono::seconds idle, std::chrono::seconds interval);
// TCP_NODELAY.
Status SetNoDelay(int fd, bool on);
// Makes the coming close() of a TCP socket send a reset instead of ending the stream (SO_LINGER
// with a zero timeout): the peer reads an error, not end of stream.
Status SetResetOnClose(int fd);
// splice has no MSG_NOSIGNAL: splicing into a socket whose peer has gone raises SIGPIPE,
// whose default action ends the process. Code that splices into sockets calls this first: a
// process that kept the default action gets it ignored (once); a handler of its own is left
// alone. The engine ignores SIGPIPE from the start anyway.
void IgnoreDefaultSigpipe();
// Whether `threads` threads can run one per processor, thread i on processor i: the process
// may run on exactly processors 0..threads-1, and the operator has not set KORVEL_PIN=0.
bool PinOnePerProcessor(int threads);
// Binds the calling thread to one processor; false when the system refuses.
bool PinThisThread(int cpu);
// For a SO_REUSEPORT group of n listening sockets (put to listening in order, fd the first):
// each new connection goes to the socket whose index is the processor that received it,
// modulo n. With one thread per processor, pinned in the same order, a connection is served
// where its packets arrive (on loopback: where its client runs).
Status SteerReusePortByCPU(int fd, size_t n);
// The protocol number that opens a multipath TCP socket, or 0 when the kernel has none.
int MultipathTCPProtocol();
// Whether fast open is usable for outgoing connections on this system.
bool FastOpenClientSupported();

// Index of a named interface.
Result<uint32_t> InterfaceIndex(std::string_view iface);
// Every address configured on this machine's interfaces (cached for a few seconds).
std::vector<boost::asio::ip::address> LocalAddresses();
bool IsLocalAddress(const boost::asio::ip::address& ip);

// Whether this process's descriptors have run into their reserve: the lowest free descriptor
// number lies in the top eighth (at least 256) of the soft RLIMIT_NOFILE, so at least that
// many are open. Work that can wait or be refused (a new UDP session) stops there, so the
// listeners still find descriptors for the connections they accept. Costs a few system calls.
bool DescriptorsInReserve();

// Resident memory of this process in bytes (/proc/self/statm).
Result<uint64_t> ResidentMemory();

}  // namespace korvel::platform

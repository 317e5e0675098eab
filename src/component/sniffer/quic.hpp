#pragma once
// The server name of a QUIC connection, from the TLS client hello that its client's Initial
// packets carry in CRYPTO frames. Initial packets of QUIC version 1 and draft 29 are opened
// with the initial secrets that the client's destination connection id gives (RFC 9001,
// section 5) and their CRYPTO data is put back together in a buffer of at most 16384 bytes;
// a client hello spread over several packets, in any order, is read once it is complete.
//
// QuicHello is one connection's inspection; not thread-safe (the caller serialises Feed).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component/sniffer/sniff.hpp"

namespace korvel::sniffer {

inline const Error kErrNotQUICInitial{"not QUIC initial packet"};
inline const Error kErrQUICVersion{"unsupported QUIC version"};
inline const Error kErrQUICDecrypt{"QUIC initial packet decryption failed"};
inline const Error kErrQUICFrame{"unexpected QUIC frame in initial packet"};
inline const Error kErrQUICTooLarge{"QUIC crypto data beyond the reassembly buffer"};

inline constexpr uint32_t kQUICVersion1 = 0x00000001;
inline constexpr uint32_t kQUICDraft29 = 0xff00001d;
inline constexpr size_t kQUICCryptoBuffer = 16384;

// The keys that protect a client's Initial packets.
struct InitialKeys {
  std::array<uint8_t, 16> Key{};
  std::array<uint8_t, 12> IV{};
  std::array<uint8_t, 16> HP{};
};
// The client's initial keys for the version (1 or draft 29) and destination connection id.
Result<InitialKeys> ClientInitialKeys(uint32_t version, Bytes dcid);

class QuicHello {
 public:
  enum class State : uint8_t { kMore, kFound, kFailed };

  QuicHello();
  ~QuicHello();
  QuicHello(const QuicHello&) = delete;
  QuicHello& operator=(const QuicHello&) = delete;

  // Inspects one datagram (coalesced packets included) sent by the client. Once the state
  // is kFound or kFailed, further datagrams change nothing.
  State Feed(Bytes datagram);
  State Current() const { return state_; }
  // The server name (kFound).
  const std::string& Host() const { return host_; }
  // Why inspection stopped (kFailed).
  const std::optional<Error>& Err() const { return err_; }

 private:
  State fail(Error e);
  Status packet(Bytes pkt, size_t pnOffset, size_t end);
  Status frames(Bytes payload);
  Status crypto(uint64_t offset, Bytes data);
  void checkComplete();

  State state_ = State::kMore;
  std::string host_;
  std::optional<Error> err_;
  std::optional<InitialKeys> keys_;
  uint32_t version_ = 0;
  int64_t largestPN_ = -1;
  std::unique_ptr<uint8_t[]> buf_;  // allocated with the first CRYPTO frame
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // covered [start, end), merged, sorted
};

// One datagram alone: the name, or kErrNoClue when the client hello goes on in later packets.
Result<std::string> SniffQUIC(Bytes datagram);

}  // namespace korvel::sniffer

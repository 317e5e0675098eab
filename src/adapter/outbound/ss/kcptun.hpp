#pragma once
// The kcptun plugin's client: one per adapter, holding "conn" KCP sessions to the server
// (UDP through the adapter's dialer, each with its own smux session, snappy framing between
// them unless "nocomp"), to which new streams are given in turn. With "autoexpire" a session
// stops taking streams after that many seconds and is closed "scavengettl" seconds later; a
// session that has ended is replaced on the next stream.
//
// Thread affinity: the sessions live on one strand; OpenStream and Close from any thread.
// A stream belongs to the executor of the coroutine that opened it.

#include <atomic>
#include <memory>
#include <string>

#include "adapter/outbound/ss/plugin.hpp"

namespace korvel::structure {
template <typename T>
class Fields;
}

namespace korvel::outbound::ss {

// "plugin-opts" of "kcptun". The initial values are kcptun's client defaults, kept for keys
// the options leave out; nodelay, interval, resend and nc apply in mode "manual" only.
struct KcpTunOption {
  std::string Key = "it's a secrect";  // sic: kcptun's own default, so both ends agree
  std::string Crypt = "aes";
  std::string Mode = "fast";
  int Conn = 1;
  int AutoExpire = 0;
  int ScavengeTTL = 600;
  int MTU = 1350;
  int RateLimit = 0;
  int SndWnd = 128;
  int RcvWnd = 512;
  int DataShard = 10;
  int ParityShard = 3;
  int DSCP = 0;
  int NoDelay = 0;
  int Interval = 50;
  int Resend = 0;
  int NC = 0;
  int SockBuf = 4194304;
  int SmuxVer = 2;
  int SmuxBuf = 4194304;
  int FrameSize = 8192;
  int StreamBuf = 2097152;
  int KeepAlive = 10;
  bool NoComp = false;
  bool AckNoDelay = false;
  // Tests only (never read from options): see kcp::SessionOptions.
  int LosePushModulo = 0;
  std::shared_ptr<std::atomic<uint64_t>> Rebuilt;
  static const structure::Fields<KcpTunOption>& Fields();
};

class KcptunClient;

// Checks the options (crypt, mode, smux version, ranges). Messages name the key at fault.
Result<std::shared_ptr<KcptunClient>> NewKcptunClient(const KcpTunOption& o, PluginContext ctx);

class KcptunClient {
 public:
  virtual ~KcptunClient() = default;
  // A new stream on the next session in turn (dialling it first when needed). Errors read
  // "<server> connect error: ...".
  virtual net::awaitable<Result<constant::ConnPtr>> OpenStream(const constant::Context& ctx) = 0;
  virtual void Close() = 0;
};

}  // namespace korvel::outbound::ss

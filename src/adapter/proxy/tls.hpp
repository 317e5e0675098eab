#pragma once
// The engine's trust store for its own TLS clients (URL tests, downloads): the system's
// certificate authorities plus the custom certificates a configuration adds. There is no
// built-in authority list, so DISABLE_EMBED_CA changes nothing and DISABLE_SYSTEM_CA (read
// when the client context is built) leaves only the custom certificates.
//
// Thread-safe. ClientTLSContext hands out one shared, immutable context per state of the
// store; a change builds a new one, connections already made keep theirs.

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace korvel::adapter {

// Forgets every custom certificate.
void ResetCustomTrustStore();
// Trusts every certificate of a PEM text. Fails, adding nothing, when the text holds no
// certificate or one of them does not parse.
Status AddCustomTrustCert(std::string_view pem);
// A TLS client context that verifies the peer's chain against the store (TLS 1.2 or later).
// Callers must still name the expected host on each connection (SetClientIdentity).
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLSContext();
// Before the handshake: sends the server name (SNI, for names only; IP literals are not sent)
// and makes the handshake fail unless the certificate is valid for that name or IP address.
Status SetClientIdentity(ssl_st* ssl, std::string_view host);

}  // namespace korvel::adapter

// The configuration's custom certificates reach the engine's trust store when it is applied:
// each valid one is trusted, a bad one is reported, and the next configuration replaces the
// set.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>

#include "adapter/proxy/tls.hpp"
#include "common/format.hpp"
#include "config/parse.hpp"
#include "constant/path.hpp"
#include "executor/executor.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

namespace net = boost::asio;

// A self-signed authority made for this test (its key was thrown away).
constexpr const char* kAuthority = R"(-----BEGIN CERTIFICATE-----
MIIBlTCCATugAwIBAgIUSmaeJNUZGPD3wAkitp7YPDuzuIAwCgYIKoZIzj0EAwIw
IDEeMBwGA1UEAwwVa29ydmVsIHRlc3QgYXV0aG9yaXR5MB4XDTI2MTIyMTAxNTk1
NloXDTM2MTIxODAxNTk1NlowIDEeMBwGA1UEAwwVa29ydmVsIHRlc3QgYXV0aG9y
aXR5MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEu5JcEsSydiLQF5nAwyBl1bgQ
XINmbWiMrrZqIM/GCPBuw4YRBGiqUpy0TNyKzZVCgOzr7R2RaxKiSVUKq91jLaNT
MFEwHQYDVR0OBBYEFOVcG3V8bmJAv39HwxUKMIb12UleMB8GA1UdIwQYMBaAFOVc
G3V8bmJAv39HwxUKMIb12UleMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID
SAAwRQIhAOhD8mrdxa6oYO5NGPBA755XASdIHLJo+P1itoDw3ZyCAiAcghy4rnqt
JzILg09M7Hb5lE/3aTYni2ggWH+pU4QYmw==
-----END CERTIFICATE-----
)";

// Whether the client contexts built now trust a certificate with this common name.
bool trusted(const std::string& cn) {
  auto ctx = adapter::ClientTLSContext();
  if (!ctx) return false;
  X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->native_handle());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (!cert) continue;
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    if (cn == name) return true;
  }
  return false;
}

std::string document(bool withCerts) {
  if (!withCerts) return "log-level: warning\nrules: [\"MATCH,DIRECT\"]\n";
  std::string pem = kAuthority;
  std::string indented;
  for (char c : pem) {
    indented += c;
    if (c == '\n') indented += "      ";
  }
  return Sprintf("log-level: warning\ntls:\n  custom-certifactes:\n    - \"not a certificate\"\n"
                 "    - |\n      %s\nrules: [\"MATCH,DIRECT\"]\n",
                 indented);
}

TEST(ApplyConfig, CustomCertificatesReachTheTrustStore) {
  // a home of its own: applying opens the cache file there
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-home-XXXXXX").string();
  std::filesystem::path home = ::mkdtemp(tmpl.data());
  constant::SetHomeDir(home.string());
  net::io_context io(1);
  tunnel::TunnelImpl t(io.get_executor());
  listener::Env env{io.get_executor(), &t, {}};
  auto sub = log::Subscribe().value();

  auto with = config::Parse(document(true));
  ASSERT_TRUE(with) << with.error().Text();
  ASSERT_EQ((*with)->TLS.CustomTrustCert.size(), 2u);
  ApplyConfig(*with, true, env);
  EXPECT_TRUE(trusted("korvel test authority"));
  int bad = 0;
  while (auto ev = sub->TryReceive()) {
    if (ev->LogLevel != log::Level::kWarning) continue;
    EXPECT_EQ(ev->Payload.rfind("not a certificate\nadd error: ", 0), 0u) << ev->Payload;
    ++bad;
  }
  EXPECT_EQ(bad, 1) << "only the bad text is reported";

  auto without = config::Parse(document(false));
  ASSERT_TRUE(without);
  ApplyConfig(*without, true, env);
  EXPECT_FALSE(trusted("korvel test authority")) << "the next configuration replaces the set";
  log::UnSubscribe(sub);
  Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace korvel::executor

// Server settings that cannot be used as given are refused at once, without asking anyone:
// an encrypted private key never makes the process wait for a pass phrase.

#include "listener/tls/context.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/testing/pki.hpp"

namespace korvel::listener::tls {
namespace {

std::string encryptedKeyPem(EVP_PKEY* key, bool traditional) {
  BIO* b = BIO_new(BIO_s_mem());
  static const char kPass[] = "secret";
  auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(kPass));
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(b, key, EVP_aes_128_cbc(), pass, sizeof kPass - 1,
                                         nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(b, key, EVP_aes_128_cbc(), pass, sizeof kPass - 1, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Builds the context in a child that has no terminal and whose standard input is a pipe
// nobody writes to (what a core started by an application has), and returns the error text
// it got; "timed out" when the child was still waiting after 10 s.
std::string refusalInChild(const ServerOptions& o) {
  int input[2], result[2];
  if (::pipe(input) != 0 || ::pipe(result) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    ::dup2(input[0], 0);
    ::close(result[0]);
    auto ctx = ServerContext::New(o);
    std::string text = ctx ? "accepted" : ctx.error().Text();
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(input[0]);
  ::close(result[1]);
  std::string out;
  pollfd p{result[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) {
    out = "timed out";
  } else {
    char buf[512];
    ssize_t n;
    while ((n = ::read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(input[1]);
  ::close(result[0]);
  return out;
}

TEST(TLSContext, EncryptedKeyIsRefusedWithoutAskingForAPassPhrase) {
  testing::Pki pki;
  for (bool traditional : {false, true}) {
    ServerOptions o{testing::CertPem(pki.server.get()),
                    encryptedKeyPem(pki.serverKey.get(), traditional), "", "", ""};
    EXPECT_EQ(refusalInChild(o), "private-key is encrypted; give it unencrypted")
        << (traditional ? "traditional" : "PKCS#8");
  }
  // The same key unencrypted is taken.
  ServerOptions plain{testing::CertPem(pki.server.get()), testing::KeyPem(pki.serverKey.get()), "",
                      "", ""};
  EXPECT_EQ(refusalInChild(plain), "accepted");
}

}  // namespace
}  // namespace korvel::listener::tls

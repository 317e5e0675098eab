#include "openvpn_config.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvel::helper {
namespace {

// "" means accepted; otherwise the expected error text.
struct Case {
  const char* name;
  std::string config;
  std::string want;
};

const std::string kInlineCa = "ca [inline]\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n</ca>\n";

TEST(OpenVpnConfig, RefusedDirectivesAnywhere) {
  // Every refused directive, the listed ones and those that load code or name files.
  const char* refused[] = {
      "up", "down", "plugin", "script-security", "route-up", "route-pre-down", "ipchange",
      "client-connect", "client-disconnect", "learn-address", "tls-verify",
      "auth-user-pass-verify", "management", "management-client", "management-hold", "log",
      "log-append", "writepid", "status", "cd", "chroot", "daemon", "config", "dev-node",
      "tls-export-cert", "service", "windows-driver", "tmp-dir", "replay-persist", "askpass",
      "http-proxy-user-pass", "auth-user-pass", "capath", "ca-path", "connect-retry-max-file",
      "echo", "pkcs11-providers", "engine", "providers", "iproute", "win-sys", "memstats",
      "ifconfig-pool-persist", "client-config-dir", "port-share", "genkey",
      "tls-crypt-v2-verify", "auth-gen-token-secret", "dns-updown", "show-pkcs11-ids",
      "client-crresponse"};
  for (const char* d : refused) {
    std::string want = std::string("option not allowed: ") + d;
    EXPECT_EQ(CheckOpenVpnConfig(std::string("client\n") + d + " x\n").error().Text(), want);
    EXPECT_EQ(CheckOpenVpnConfig(std::string(d) + "\n").error().Text(), want) << "no argument";
    EXPECT_EQ(CheckOpenVpnConfig(std::string("<connection>\nremote a 1\n") + d +
                                 " x\n</connection>\n")
                  .error()
                  .Text(),
              want)
        << "inside a connection block";
  }
}

TEST(OpenVpnConfig, Cases) {
  const Case cases[] = {
      {"a plain client", "client\ndev tun\nproto udp\nremote vpn.example 1194\nnobind\n" + kInlineCa,
       ""},
      {"script-security with any value", "client\nscript-security 2\n",
       "option not allowed: script-security"},
      {"double hyphen", "--up /bin/sh\n", "option not allowed: up"},
      {"upper case", "UP /bin/sh\n", "option not allowed: UP"},
      {"quoted directive", "\"up\" /bin/sh\n", "option not allowed: up"},
      {"single-quoted directive", "'plugin' x.so\n", "option not allowed: plugin"},
      {"escaped letters", "u\\p /bin/sh\n", "option not allowed: up"},
      {"leading white space", "   \tup /bin/sh\n", "option not allowed: up"},
      {"carriage returns", "client\r\nup /bin/sh\r\n", "option not allowed: up"},
      {"after a byte-order mark", "\xEF\xBB\xBFup /bin/sh\n", "option not allowed: up"},
      {"through setenv opt", "setenv opt up /bin/sh\n", "option not allowed: up"},
      {"through setenv opt twice", "setenv opt setenv opt --plugin x\n",
       "option not allowed: plugin"},
      {"plain setenv", "setenv FOO bar\n", ""},
      {"comments", "# up /bin/sh\n; plugin x\n  #log x\n", ""},
      {"ca naming a file", "ca /etc/ssl/ca.pem\n", "ca must be inline"},
      {"ca without argument", "ca\n", "ca must be inline"},
      {"tls-auth with direction", "tls-auth [inline] 1\n<tls-auth>\nkey\n</tls-auth>\n", ""},
      {"each inline directive naming a file", "key client.key\n", "key must be inline"},
      {"pkcs12 file", "pkcs12 x.p12\n", "pkcs12 must be inline"},
      {"crl-verify directory", "crl-verify /dir dir\n", "crl-verify must be inline"},
      {"secret file", "secret s.key\n", "secret must be inline"},
      {"peer-fingerprint block", "<peer-fingerprint>\nAB:CD\n</peer-fingerprint>\n", ""},
      {"ca block only", "<ca>\nMIIB\n</ca>\n", ""},
      {"connection block", "<connection>\nremote a 1194 udp\n</connection>\n", ""},
      {"plugin block", "<plugin>\nx\n</plugin>\n", "block not allowed: plugin"},
      {"auth-user-pass block", "<auth-user-pass>\nu\np\n</auth-user-pass>\n",
       "block not allowed: auth-user-pass"},
      {"quoted block opening", "\"<up>\"\n/bin/sh\n</up>\n", "block not allowed: up"},
      {"block inside a connection block",
       "<connection>\nremote a 1\n<ca>\nx\n</ca>\n</connection>\n", "block not allowed: ca"},
      {"unclosed block", "<ca>\nMIIB\n", "block not closed: ca"},
      {"block contents are not directives", "<ca>\nup /bin/sh\n</ca>\n", ""},
      // The client ends a block at a line that begins with the closing tag: what follows on
      // later lines is read as directives again.
      {"closing tag with trailing text", "<ca>\nx\n</ca>junk\nup /bin/sh\n</ca>\n",
       "option not allowed: up"},
      {"indented closing tag", "<key>\nx\n   </key>\nplugin p\n", "option not allowed: plugin"},
      {"stray closing tag", "</ca>\n", "block not allowed: /ca"},
      {"opening tag with more words", "<ca> x\n", "block not allowed: <ca>"},
      {"http-proxy without credentials", "http-proxy p 8080\n", ""},
      {"http-proxy asking for credentials", "http-proxy p 8080 auto basic\n", ""},
      {"http-proxy credentials file", "http-proxy p 8080 /etc/shadow basic\n",
       "option not allowed: http-proxy with a credentials file"},
      {"socks-proxy credentials file", "socks-proxy p 1080 /root/creds\n",
       "option not allowed: socks-proxy with a credentials file"},
      {"socks-proxy credentials in a connection block",
       "<connection>\nsocks-proxy p 1080 /root/creds\n</connection>\n",
       "option not allowed: socks-proxy with a credentials file"},
      {"socks-proxy without credentials", "socks-proxy p 1080\n", ""},
      {"unterminated quote", "remote \"a 1194\n", "line 1: no closing quotation mark"},
      {"NUL byte", std::string("remote a\0\nup x\n", 15), "config contains a NUL byte"},
      {"overlong line", "remote " + std::string(260, 'a') + "\n",
       "line 1 is longer than 254 characters"},
      {"overlong line inside a block", "<ca>\n" + std::string(300, 'A') + "\n</ca>\n",
       "line 2 is longer than 254 characters"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = CheckOpenVpnConfig(c.config);
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.want) << c.name;
  }
}

TEST(OpenVpnConfig, SplitsLinesLikeTheClient) {
  struct Split {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"remote a 1194", {"remote", "a", "1194"}},
      {"  a\t\"b c\"  'd \\e' f\\ g", {"a", "b c", "d \\e", "f g"}},
      {"a \"x\\\"y\"", {"a", "x\"y"}},
      {"a # b", {"a"}},
      {"a ;b", {"a"}},
      {"a b#c", {"a", "b#c"}},
      {"\"\"", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitOpenVpnLine(c.line).value(), c.want) << c.line;
}

}  // namespace
}  // namespace korvel::helper

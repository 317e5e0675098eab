#include "common/structure/structure.hpp"

#include <gtest/gtest.h>

namespace korvel::structure {
namespace {

struct Smoke {
  int Port = 0;
  static const structure::Fields<Smoke>& Fields();
};
const structure::Fields<Smoke>& Smoke::Fields() {
  static const structure::Fields<Smoke> f{Field("Port", &Smoke::Port, R"(proxy:"port")")};
  return f;
}

TEST(StructureSmoke, Decodes) {
  auto d = value::Document::ParseYAML("port: '8080'\n");
  ASSERT_TRUE(d);
  Smoke s;
  auto st = ProxyDecoder().Decode(value::Value(*d, &(*d)->Root()), s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.Port, 8080);
}

}  // namespace
}  // namespace korvel::structure

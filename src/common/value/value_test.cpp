/*
 * Checks the value tree as both readers and Builder produce it: kinds of plain scalars, exact
 * texts and conversions, map order and positions, aliases and merges, and refusals with their
 * messages. Trees come from the yaml and json helpers, which record a failed parse as a test
 * failure, while tests of refusals call ParseYAML or ParseJSON themselves to read the error. Nodes
 * point into their document, so a test that holds on to nodes keeps the returned pointer too.
 */
#include "common/value/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::value {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<const Document> yaml(std::string_view text) {
  auto d = Document::ParseYAML(text);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : Document::Empty();
}

std::shared_ptr<const Document> json(std::string_view text) {
  auto d = Document::ParseJSON(text);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : Document::Empty();
}

TEST(YamlScalars, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // Texts that nearly look like numbers show the borders: 0x has no digits, 1e no exponent, and 08
  // is no octal number yet reads as a float. The words yes and on stay strings, unlike in YAML
  // 1.1.
  const Case cases[] = {
      {"~", Kind::kNull},
      {"null", Kind::kNull},
      {"NULL", Kind::kNull},
      {"", Kind::kNull},
      {"true", Kind::kBool},
      {"False", Kind::kBool},
      {"yes", Kind::kString},
      {"on", Kind::kString},
      {"0", Kind::kInt},
      {"-17", Kind::kInt},
      {"+5", Kind::kInt},
      {"0x1F", Kind::kInt},
      {"0o17", Kind::kInt},
      {"0755", Kind::kInt},
      {"1_000", Kind::kInt},
      {"0b101", Kind::kInt},
      {"18446744073709551615", Kind::kInt},
      {"1.5", Kind::kFloat},
      {"1.10", Kind::kFloat},
      {"-.5", Kind::kFloat},
      {"1e3", Kind::kFloat},
      {"6.02E+23", Kind::kFloat},
      {".inf", Kind::kFloat},
      {"-.Inf", Kind::kFloat},
      {".nan", Kind::kFloat},
      {"1.2.3", Kind::kString},
      {"0x", Kind::kString},
      {"1e", Kind::kString},
      {"08", Kind::kFloat},
      {"12abc", Kind::kString},
      {"-x", Kind::kString},
      {"+.", Kind::kString},
      {"1:20", Kind::kString},
      {"2001:db8::1", Kind::kString},
      {"10.0.0.0/8", Kind::kString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = yaml(std::string("v: ") + c.text + "\n");
    const Node* v = d->Root().Find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind(), c.kind);
    if (c.kind != Kind::kNull) {
      EXPECT_EQ(v->Text(), c.text);
    }
  }
}

TEST(YamlScalars, QuotingAndTagsDecideTheKind) {
  // Quotes make strings of 123 and true, but an explicit tag outranks them: !!int turns the quoted
  // 7 into an integer. The block scalar under f keeps its final newline.
  auto d = yaml(
      "a: '123'\nb: \"true\"\nc: !!str 42\nd: !!int \"7\"\ne: !!float 3\nf: |\n  12\n"
      "g: \"tab\\there\"\nh: 'it''s'\n");
  const Node& r = d->Root();
  EXPECT_EQ(r.Find("a")->kind(), Kind::kString);
  EXPECT_EQ(r.Find("b")->kind(), Kind::kString);
  EXPECT_EQ(r.Find("c")->kind(), Kind::kString);
  EXPECT_EQ(r.Find("d")->kind(), Kind::kInt);
  EXPECT_EQ(r.Find("e")->kind(), Kind::kFloat);
  EXPECT_EQ(r.Find("f")->Text(), "12\n");
  EXPECT_EQ(r.Find("g")->Text(), "tab\there");
  EXPECT_EQ(r.Find("h")->Text(), "it's");
  EXPECT_FALSE(Document::ParseYAML("x: !!int abc\n"));
}

TEST(Numbers, ExactTextAndConversions) {
  auto d = yaml("a: 0x10\nb: 0755\nc: -9223372036854775808\nd: 18446744073709551615\ne: 2.50\n");
  const Node& r = d->Root();
  EXPECT_EQ(r.Find("a")->AsInt64(), 16);
  // Read as octal: 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(r.Find("b")->AsInt64(), 493);
  EXPECT_EQ(r.Find("c")->AsInt64(), INT64_MIN);
  // 2^64 - 1 is too large for int64, so it is left to AsUint64.
  EXPECT_EQ(r.Find("d")->AsInt64(), std::nullopt);
  EXPECT_EQ(r.Find("d")->AsUint64(), UINT64_MAX);
  EXPECT_EQ(r.Find("e")->Text(), "2.50");
  EXPECT_EQ(r.Find("e")->AsDouble(), 2.5);
  EXPECT_EQ(r.Find("e")->AsInt64(), 2);

  // 1e400 exceeds a double and d exceeds 64 bits, yet both keep their digits, because nodes store
  // text and not values.
  auto j = json(R"({"a": 1.10, "b": 1e400, "c": -0, "d": 12345678901234567890123})");
  EXPECT_EQ(j->Root().Find("a")->Text(), "1.10");
  EXPECT_EQ(j->Root().Find("a")->kind(), Kind::kFloat);
  EXPECT_EQ(j->Root().Find("b")->Text(), "1e400");
  EXPECT_EQ(j->Root().Find("c")->Text(), "-0");
  EXPECT_EQ(j->Root().Find("c")->kind(), Kind::kInt);
  EXPECT_EQ(j->Root().Find("d")->Text(), "12345678901234567890123");
}

TEST(Maps, KeepOrderAndPositionsInBothFormats) {
  auto d = yaml("zeta: 1\nalpha:\n  - x\n  - {k: v}\nmid: \"q\"\n");
  const Node& r = d->Root();
  ASSERT_EQ(r.Size(), 3u);
  EXPECT_EQ(r.Entries()[0].key.Text(), "zeta");
  EXPECT_EQ(r.Entries()[1].key.Text(), "alpha");
  EXPECT_EQ(r.Entries()[2].key.Text(), "mid");
  const Node* alpha = r.Find("alpha");
  // In the fourth line, "  - {k: v}", the value v is the ninth character.
  Position p = d->Where((*alpha)[1].Entries()[0].value);
  EXPECT_EQ(p.Line, 4u);
  EXPECT_EQ(p.Column, 9u);
  // A quoted scalar's position is its opening quote, column 6 here.
  p = d->Where(*r.Find("mid"));
  EXPECT_EQ(p.Line, 5u);
  EXPECT_EQ(p.Column, 6u);

  auto j = json("{\n  \"z\\u00e9\": [1, \"a\\\"b\"],\n  \"b\": {\"c\": null}\n}");
  const Node& jr = j->Root();
  EXPECT_EQ(jr.Entries()[0].key.Text(), "z\xc3\xa9");
  EXPECT_EQ(jr.Entries()[1].key.Text(), "b");
  const Node& list = jr.Entries()[0].value;
  EXPECT_EQ(list[1].Text(), "a\"b");
  p = j->Where(list[1]);
  EXPECT_EQ(p.Line, 2u);
  EXPECT_EQ(p.Column, 18u);
  p = j->Where(jr.Find("b")->Entries()[0].value);
  EXPECT_EQ(p.Line, 3u);
  EXPECT_EQ(p.Column, 14u);
}

TEST(Yaml, AnchorsAliasesAndMergeKeys) {
  auto d = yaml(R"(
a: &a {x: 1, y: 2}
b: &b {y: 20, z: 30}
one:
  <<: *a
  y: 9
many:
  <<: [*a, *b]
  w: 0
list: &l [1, 2]
again: *l
)");
  const Node& r = d->Root();
  const Node* one = r.Find("one");
  // The merge key itself is not an entry: x comes from a, and the map's own y wins over the merged
  // 2, which leaves two entries.
  ASSERT_EQ(one->Size(), 2u);
  EXPECT_EQ(one->Find("x")->Text(), "1");
  EXPECT_EQ(one->Find("y")->Text(), "9");
  const Node* many = r.Find("many");
  ASSERT_EQ(many->Size(), 4u);
  EXPECT_EQ(many->Find("y")->Text(), "2");  // the first merged map wins
  EXPECT_EQ(many->Find("z")->Text(), "30");
  EXPECT_EQ(many->Find("w")->Text(), "0");
  EXPECT_EQ(r.Find("again")->Size(), 2u);
}

TEST(Yaml, RefusesWhatCannotBeReadSafely) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // An alias inside the node it names counts as unknown, so a tree cannot contain itself. Bad
  // bytes are reported at their own column: in "a: caf\xc3" the seventh.
  const Case cases[] = {
      {"a: *nowhere\n", "unknown anchor 'nowhere'"},
      {"a: 1\nb: 2\na: 3\n", "mapping key \"a\" already defined at line 1"},
      {"a: &x [*x]\n", "unknown anchor 'x'"},
      {"<<: 5\n", "map merge requires a map"},
      {"a: [1, 2\n", "yaml: line "},
      {"a: b: c\n", "yaml: line "},
      {"\t- x\n", "yaml: line "},
      {"a: caf\xc3\n", "yaml: line 1, column 7: invalid UTF-8"},
      {"%: ey\xd9 k\n", "yaml: line 1, column 6: invalid UTF-8"},
      {"a: \xed\xa0\x80\n", "invalid UTF-8"},
  };
  // The explicit length of 11 carries the text past its NUL, where a plain C string would end.
  auto nul = Document::ParseYAML(std::string("a:\n  - x\0y\n", 11));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().Text(), HasSubstr("line 2, column 6: NUL character"));
  std::string deep = "a: " + std::string(300, '[') + std::string(300, ']') + "\n";
  auto nested = Document::ParseYAML(deep);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().Text(), HasSubstr("deeper than 256 levels"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto d = Document::ParseYAML(c.doc);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Text(), HasSubstr(c.error));
  }
  // Aliases nest into an exponential tree; the reader refuses such documents.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // From a1 on, each level names the one below ten times, so a0 holds 10 scalars, a1 100, and a8
  // would expand to 10^9 from about 500 bytes of text.
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto d = Document::ParseYAML(bomb);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), HasSubstr("aliases"));
}

TEST(Yaml, ReadsOnlyTheFirstDocument) {
  auto d = yaml("a: 1\n---\na: 2\n");
  EXPECT_EQ(d->Root().Find("a")->Text(), "1");
  // Text without any content is not an error; its root is null.
  EXPECT_TRUE(yaml("")->Root().IsNull());
  EXPECT_TRUE(yaml("# nothing\n")->Root().IsNull());
}

TEST(Json, ErrorsAndDuplicates) {
  auto j = json(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_EQ(j->Root().Size(), 2u);
  EXPECT_EQ(j->Root().Entries()[0].key.Text(), "a");
  EXPECT_EQ(j->Root().Entries()[0].value.Text(), "3");

  struct Case {
    const char* doc;
    const char* error;
  };
  // Columns point at the offending character, such as the x after the closed object at 10. Empty
  // text has no known position, so its case names no numbers.
  const Case cases[] = {
      {"{\"a\": 1} x", "json: line 1, column 10"},
      {"{\"a\":\n  [1, }", "json: line 2, column 7"},
      {"", "json: line"},
      {"{'a': 1}", "json: line 1, column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto d = Document::ParseJSON(c.doc);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Text(), StartsWith(c.error));
  }
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(Document::ParseJSON(deep));
}

TEST(Builder, BuildsOptionMapsInCode) {
  Builder b;
  Node m = b.Map({{b.String("name"), b.String("p")},
                  {b.String("port"), b.Int(443)},
                  {b.String("udp"), b.Bool(true)},
                  {b.String("alpn"), b.List({b.String("h2"), b.String("http/1.1")})},
                  {b.String("ratio"), b.Number("0.50")}});
  // Finish moves the Builder's document into v, so the nodes made above stay valid while v lives.
  Value v = b.Finish(m);
  EXPECT_EQ(v->Find("port")->AsInt64(), 443);
  EXPECT_TRUE(v->Find("udp")->Bool());
  EXPECT_EQ(v->Find("alpn")->Size(), 2u);
  EXPECT_EQ(v->Find("ratio")->kind(), Kind::kFloat);
  EXPECT_EQ(v->Find("ratio")->Text(), "0.50");
  EXPECT_EQ(v.Where().Line, 0u);
  EXPECT_EQ(v.Get("alpn").At(1)->Text(), "http/1.1");
  // A missing key and an index past the end both give an empty Value, which tests as false.
  EXPECT_FALSE(v.Get("missing"));
  EXPECT_FALSE(v.Get("alpn").At(2));
  EXPECT_FALSE(v.At(0));  // a map has no index
}

}  // namespace
}  // namespace korvel::value

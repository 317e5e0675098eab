/*
 * Checks the control protocol's text forms, both the decoding of action lines and the exact bytes
 * of results, and the consistency of the dispatcher's method table.
 */
#include "core/action.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/dispatcher.hpp"

namespace korvel::core {
namespace {

TEST(Action, DecodesLinesAndRefusesMalformedOnes) {
  // An unknown key and trailing blanks are both tolerated.
  auto a = DecodeAction(R"({"id":"7","method":"setUiActive","data":true,"extra":1}   )");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Id, "7");
  EXPECT_EQ(a->Method, "setUiActive");
  EXPECT_TRUE(a->Data.is_bool());

  auto empty = DecodeAction("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Method, "");

  // Covers empty and cut-off text, wrong top-level kinds, non-string fields and trailing garbage.
  for (const char* bad : {"", "{", "[1]", R"({"id":1,"method":"x"})", R"({"method":true})",
                          R"({"id":"1"} x)", "\"text\""}) {
    EXPECT_FALSE(DecodeAction(bad)) << bad;
  }
}

TEST(Action, ResultKeysAreWrittenInProtocolOrder) {
  ActionResult r{"1", "getIsInit", false, 0};
  EXPECT_EQ(SerializeResult(r), R"({"id":"1","method":"getIsInit","data":false,"code":0})");
  // The quote and line feed must come out escaped, otherwise the record would not stay on one
  // line.
  ActionResult e{"q\"", "m\n", boost::json::object{{"k", "v"}}, -1};
  EXPECT_EQ(SerializeResult(e), R"({"id":"q\"","method":"m\n","data":{"k":"v"},"code":-1})");
  EXPECT_EQ(boost::json::serialize(DelayToJson(Delay{"", "node", -1})),
            R"({"url":"","name":"node","value":-1})");
}

TEST(Action, MethodTableHasUniqueExactNames) {
  auto table = MethodTable();
  // Adding or removing a method means changing this count.
  EXPECT_EQ(table.size(), 36u);
  for (size_t i = 0; i < table.size(); ++i) {
    // Each comparison adds 0 or 1, so a row with no handler or with two fails.
    EXPECT_EQ((table[i].Sync != nullptr) + (table[i].Async != nullptr) + (table[i].Text != nullptr), 1)
        << table[i].Name;
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].Name, table[j].Name);
  }
}

}  // namespace
}  // namespace korvel::core

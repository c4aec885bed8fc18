/*
 * Checks the strict JSON parser by what it hands back: a tree of nodes that keep their positions
 * and the way numbers were written, or an error with a kind and a position. Texts expected to
 * parse mostly go through parse_ok, and refused ones go to parse_strict_json directly so that the
 * error can be read. Nodes are also turned into Json values and made from them, where repeated
 * keys collapse and positions are not known.
 */
#include <gtest/gtest.h>

#include "core/strict_json.hpp"

using namespace molvane;

namespace {

// A refused text fails the test here but does not end it: the caller gets a default node and goes
// on, so later checks on that node may fail too. The failure that names the text and the parser's
// error is the one to read first.
StrictNode parse_ok(std::string_view text, StrictOptions options = {}) {
  auto r = parse_strict_json(text, options);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : StrictNode{};
}

}  // namespace

TEST(StrictJson, TellsHowNumbersWereWritten) {
  struct Case {
    std::string text;
    StrictNode::Number kind;
  };
  // Whole numbers turn floating just past 2^64-1 or just below -2^63. A fraction or an exponent
  // makes a number floating even when its value is whole, as in 12.0 and 1e1. The minus sign alone
  // does not decide: -0 counts as unsigned.
  for (const auto& c : std::vector<Case>{
           {"12", StrictNode::Number::unsigned_int},
           {"0", StrictNode::Number::unsigned_int},
           {"-0", StrictNode::Number::unsigned_int},
           {"18446744073709551615", StrictNode::Number::unsigned_int},
           {"18446744073709551616", StrictNode::Number::floating},  // beyond 64 bits
           {"-1", StrictNode::Number::negative_int},
           {"-9223372036854775808", StrictNode::Number::negative_int},
           {"-9223372036854775809", StrictNode::Number::floating},
           {"12.0", StrictNode::Number::floating},
           {"1e1", StrictNode::Number::floating},
           {"1E+1", StrictNode::Number::floating},
           {"-2.5e-3", StrictNode::Number::floating},
       }) {
    StrictNode n = parse_ok(c.text);
    EXPECT_EQ(n.kind, StrictNode::Kind::number) << c.text;
    EXPECT_EQ(n.number, c.kind) << c.text;
    // The text stays as written, so -0 keeps its sign and -9223372036854775809 keeps digits that a
    // double cannot hold.
    EXPECT_EQ(n.number_text, c.text);
  }
  EXPECT_EQ(parse_ok("18446744073709551615").unsigned_value, 18446744073709551615ull);
  EXPECT_EQ(parse_ok("-7").negative_value, -7);
  EXPECT_DOUBLE_EQ(parse_ok("1e1").float_value, 10.0);
}

TEST(StrictJson, RefusesWhatStrictJsonRefusesWithPosition) {
  struct Case {
    std::string text;
    StrictErrorKind kind;
    JsonPos pos;
  };
  // Lines and columns count from 1, and the position is where the parser had to give up. For
  // "[1,2,]" that is the bracket in column 6, not the comma in column 5. A lone surrogate is
  // reported just after its escape, in column 8, but a number out of range at its first digit.
  // Text that ends too soon is reported one column past its last character.
  for (const auto& c : std::vector<Case>{
           {"[1,2,]", StrictErrorKind::trailing_comma, {1, 6}},
           {"{\"a\":1,\n }", StrictErrorKind::trailing_comma, {2, 2}},
           {"{} x", StrictErrorKind::trailing_characters, {1, 4}},
           {"[1]\n\n  ]", StrictErrorKind::trailing_characters, {3, 3}},
           {"{\"a\":1 \"b\":2}", StrictErrorKind::syntax, {1, 8}},
           {"{'a':1}", StrictErrorKind::syntax, {1, 2}},
           {"[01]", StrictErrorKind::syntax, {1, 3}},
           {"[1.]", StrictErrorKind::syntax, {1, 4}},
           {"[NaN]", StrictErrorKind::syntax, {1, 2}},
           {"// c\n{}", StrictErrorKind::syntax, {1, 1}},
           {"\"a\tb\"", StrictErrorKind::syntax, {1, 3}},
           {"\"\\ud800\"", StrictErrorKind::syntax, {1, 8}},
           {"\"\xff\"", StrictErrorKind::syntax, {1, 2}},
           {"[1e999]", StrictErrorKind::syntax, {1, 2}},
           {"{\"a\": [1, 2", StrictErrorKind::syntax, {1, 12}},
           {"", StrictErrorKind::syntax, {1, 1}},
           // columns count characters, not bytes
           {"{\"ไทย\": tru}", StrictErrorKind::syntax, {1, 9}},
       }) {
    auto r = parse_strict_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.error().pos, c.pos) << c.text << ": " << r.error().text();
  }
}

TEST(StrictJson, DuplicateKeysRejectedOrKeptInOrder) {
  std::string text = "{\n  \"a\": 1,\n  \"b\": {\"x\": 1, \"x\": 2},\n  \"a\": 3\n}";
  auto rejected = parse_strict_json(text);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, StrictErrorKind::duplicate_key);
  EXPECT_EQ(rejected.error().pos, (JsonPos{3, 17}));  // the inner repeat comes first
  EXPECT_EQ(rejected.error().text(), "duplicate key `x` at line 3 column 17");

  // With repeats kept, both "a" members stay in the order of the text, so there are three members,
  // not two.
  StrictNode kept = parse_ok(text, {.duplicates = Duplicates::keep});
  ASSERT_EQ(kept.members.size(), 3u);
  EXPECT_EQ(kept.members[2].key, "a");
  EXPECT_EQ(kept.members[2].key_pos, (JsonPos{4, 3}));
  EXPECT_EQ(kept.members[2].value.pos, (JsonPos{4, 8}));
  EXPECT_EQ(kept.find("a")->unsigned_value, 1u);  // first wins in look-ups
  // The conversion follows the same rule as find at each level: the outer "a" stays 1, not 3, and
  // the inner "x" stays 1, not 2.
  EXPECT_EQ(strict_to_json(kept).dump(), R"({"a":1,"b":{"x":1}})");
}

TEST(StrictJson, StringsAndEscapes) {
  StrictNode n = parse_ok(R"(["a\"b\\c\/d\b\f\n\r\t", "\u0e01\ud83d\ude00", "ไทย"])");
  ASSERT_EQ(n.items.size(), 3u);
  EXPECT_EQ(n.items[0].string, "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(n.items[1].string, "ก😀");
  EXPECT_EQ(n.items[2].string, "ไทย");
}

TEST(StrictJson, DepthIsLimitedNotStackBound) {
  // The brackets are never closed, so too_deep rather than a syntax error shows that the limit
  // stops the parser before it reaches the end of the text.
  std::string deep(100000, '[');
  auto r = parse_strict_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StrictErrorKind::too_deep);
  std::string ok_depth = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_strict_json(ok_depth));
}

TEST(StrictJson, ConvertedValueKeepsNumberKinds) {
  Json v = Json::parse(R"({"u": 5, "n": -5, "f": 5.0, "e": 1e1, "s": "x", "a": [null, true]})");
  StrictNode n = strict_from_json(v);
  // A node made from a value has no text behind it, so its position must say that it is unknown
  // instead of pointing at some line.
  EXPECT_FALSE(n.pos.known());
  EXPECT_EQ(n.find("u")->number, StrictNode::Number::unsigned_int);
  EXPECT_EQ(n.find("n")->number, StrictNode::Number::negative_int);
  EXPECT_EQ(n.find("f")->number, StrictNode::Number::floating);
  EXPECT_EQ(n.find("e")->number, StrictNode::Number::floating);
  EXPECT_EQ(strict_to_json(n), v);
}

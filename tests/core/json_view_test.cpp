#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_view.hpp"

using namespace molvane;

namespace {

// Whatever views read of a text, the parsed value holds too: the whole value, then every member
// and element, and the strings and counts inside.
void expect_same_reading(const JsonView& view, const Json& parsed) {
  ASSERT_EQ(view.value(), parsed) << view.text();
  EXPECT_EQ(view.is_object(), parsed.is_object());
  EXPECT_EQ(view.is_array(), parsed.is_array());
  EXPECT_EQ(view.is_string(), parsed.is_string());
  EXPECT_EQ(view.is_null(), parsed.is_null());
  EXPECT_EQ(view.is_true(), parsed.is_boolean() && parsed.get<bool>());
  if (parsed.is_string()) EXPECT_EQ(view.string(), parsed.get<std::string>());
  uint64_t count = parsed.is_number_unsigned() ? parsed.get<uint64_t>() : 0;
  EXPECT_EQ(view.count(), count) << view.text();
  if (parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) expect_same_reading(view.member(it.key()), it.value());
    EXPECT_FALSE(view.member("no such member").present());
    // Several names in one pass find what one name at a time finds.
    if (!parsed.empty()) {
      const std::string first = parsed.begin().key(), last = (--parsed.end()).key();
      auto [a, none, b] = view.members(first, "no such member", last);
      EXPECT_EQ(a.text(), view.member(first).text());
      EXPECT_FALSE(none.present());
      EXPECT_EQ(b.text(), view.member(last).text());
    }
  }
  if (parsed.is_array()) {
    size_t n = 0;
    view.each([&](const JsonView& element) {
      ASSERT_LT(n, parsed.size());
      expect_same_reading(element, parsed[n++]);
    });
    EXPECT_EQ(n, parsed.size());
  }
}

// The same through a view made with the check's index of where objects and arrays end.
void expect_same_reading_indexed(const std::string& text, const Json& parsed) {
  JsonIndex index;
  ASSERT_TRUE(json_readable_in_place(text, &index));
  expect_same_reading(JsonView::of(text, &index), parsed);
}

}  // namespace

TEST(JsonView, ReadsWhatTheParserReads) {
  const std::vector<std::string> texts = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":7}}})",
      R"(  { "a" : [ 1 , -2 , 3.5 , 1e3 , true , false , null , "" , { } , [ ] ] , "b" : { "c" : "d" } }  )",
      R"({"s":"q\"uote\\ \/ \b\f\n\r\t \u0e01 \ud83d\ude00 \u0000 end"})",
      R"({"thai":"ตรวจแล้ว 😀","raw":"a\u00e9b","del":"\u007f"})",
      R"({"n":[0,18446744073709551615,18446744073709551616,-0,-9223372036854775808,1.0,2E-3,123456789012345678901]})",
      R"({"a":1,"b":{"a":"inner"},"a":2})",  // a repeated name: the last one counts
      R"(["x",{"k":[[["deep"]]]},"\\\"\\"])",
      // Arrays whose elements hold objects and arrays of their own, side by side.
      R"([{"a":[{"b":1},[2,{"c":[]}]]},[],{"d":{"e":[[{}],{"f":"g"}]}},3,[{"h":null}]])",
      R"({"m":[[1,[2,[3]]],{"n":[{"o":{"p":[4,{"q":5}]}}]}],"r":{"s":[{},{}]},"m":[{"t":6}]})",
      R"("just a string")",
      R"(42)",
      "{\"tab\"\t:\r\n\"v\"}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json_readable_in_place(text));
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    expect_same_reading(JsonView::of(text), *parsed);
    expect_same_reading_indexed(text, *parsed);
  }
  EXPECT_EQ(JsonView::of(R"({"a":1,"a":2})").member("a").count(), 2u);
  // An index made for another text is not used.
  JsonIndex index;
  std::string other = R"({"a":[1]})", text = R"({"b":{"c":2},"d":3})";
  ASSERT_TRUE(json_readable_in_place(other, &index));
  EXPECT_EQ(JsonView::of(text, &index).member("d").count(), 3u);
  // One index checked again for the next text holds that text's members only.
  ASSERT_TRUE(json_readable_in_place(text, &index));
  JsonView again = JsonView::of(text, &index);
  EXPECT_EQ(again.member("b").member("c").count(), 2u);
  EXPECT_FALSE(again.member("a").present());
  EXPECT_FALSE(again.member("c").present());
  std::string bigger = R"({"a":{"x":1,"y":{"z":[{"w":5}]}},"b":[{"v":6},{"v":7}],"a":{"x":8}})";
  ASSERT_TRUE(json_readable_in_place(bigger, &index));
  JsonView read = JsonView::of(bigger, &index);
  EXPECT_EQ(read.member("a").member("x").count(), 8u);
  EXPECT_FALSE(read.member("a").member("y").present());
  std::vector<uint64_t> vs;
  read.member("b").each([&](const JsonView& e) { vs.push_back(e.member("v").count()); });
  EXPECT_EQ(vs, (std::vector<uint64_t>{6, 7}));
}

// A view kept after its index was checked again for another text reads its own text still: the
// other text's spans are never taken for its own.
TEST(JsonView, AViewOutlivingItsIndexReadsItsOwnText) {
  const std::string first = R"({"a":{"x":1},"b":[{"y":2},[3]]})";
  const std::string second = R"({"a":[{"x":9},{"z":8}],"b":{"y":7}})";
  JsonIndex index;
  ASSERT_TRUE(json_readable_in_place(first, &index));
  const JsonView kept = JsonView::of(first, &index);
  const JsonView a = kept.member("a"), b = kept.member("b");
  ASSERT_TRUE(json_readable_in_place(second, &index));
  EXPECT_EQ(a.member("x").count(), 1u);
  EXPECT_FALSE(a.member("z").present());
  std::vector<std::string> elements;
  b.each([&](const JsonView& e) { elements.push_back(std::string(e.text())); });
  EXPECT_EQ(elements, (std::vector<std::string>{R"({"y":2})", "[3]"}));
  expect_same_reading(kept, *parse_json(first));
}

// Strings are read sixteen (or eight) bytes at a time: a quote, an escape or a control character
// is found wherever it falls in a block, the first or a later one, or in the bytes left after them.
TEST(JsonView, FindsStopsAtEveryPlace) {
  for (size_t at = 0; at < 40; ++at) {
    for (std::string stop : {"\\\"", "\\\\", "\\n", "\\u00e9", "\"", "\n", "\x01", "\xc3\xa9", "\xe0\xb8", "\xff"}) {
      std::string text = R"({"k":")" + std::string(at, 'a') + stop + std::string(40 - at, 'b') + R"(","z":1})";
      SCOPED_TRACE(text);
      auto parsed = parse_json(text);
      EXPECT_EQ(json_readable_in_place(text), parsed.has_value());
      if (parsed) expect_same_reading(JsonView::of(text), *parsed);
    }
  }
}

// Escaped for the log sixteen (or eight) bytes at a time: whatever falls where in a block comes
// out as the serialiser writes it.
TEST(JsonString, EveryStopAtEveryPlace) {
  for (size_t at = 0; at < 40; ++at) {
    for (std::string stop : {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe0\xb8\x81", "\xe0\xb8", "\xff"}) {
      std::string text = std::string(at, 'a') + stop + std::string(40 - at, 'b');
      std::string out = "x";
      append_json_string(out, text);
      EXPECT_EQ(out, "x" + dump_compact(Json(text))) << text;
    }
  }
}

// A text its caller knows to be UTF-8 is not read for it again, and is judged as a checked one is:
// a quote, an escape, a control character or a line's end after non-ASCII bytes, wherever it falls
// in a block of sixteen (or eight), and hostile strings of every kind.
TEST(JsonView, ATextKnownToBeUtf8IsJudgedAsACheckedOne) {
  std::vector<std::string> texts = {
      R"({"a":"\ud800"})",
      R"({"a":"\ud800\udc00 ok"})",
      R"({"a":"\udc00"})",
      R"({"a":"\u00e9\u0e01"})",
      R"({"a":"\q"})",
      R"({"a":"ตรวจ\)",
      R"({"a":"ตรวจ)",
      "{\"a\":\"\xe0\xb8\x81\x7f\"}",
      "{\"a\":\"\xe0\xb8\x81\x1f\"}",
      "{\"\xe0\xb8\x81\":1}",
      "{\"a\":1}\xe0\xb8\x81",
      "\xe0\xb8\x81",
      R"({"a":"😀","b":["é",{"c":"ก"}]})",
  };
  for (size_t at = 0; at < 40; ++at)
    for (std::string stop : {"\"", "\\\"", "\\n", "\\u0e01", "\n", "\x01", "\x1f", "\x7f", "\\", ""})
      for (std::string before : {"", "\xe0\xb8\x81", "\xf0\x9f\x98\x80\xc3\xa9"}) {
        std::string body = std::string(at, 'a') + before + stop + std::string(40 - at, 'b');
        texts.push_back(R"({"k":")" + body + R"(","z":1})");
        texts.push_back(R"({"k":")" + body);  // the line ends inside the string
      }
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    JsonIndex checked, known;
    const bool readable = json_readable_in_place(text, &checked);
    ASSERT_EQ(json_readable_in_place(text, &known, Utf8::known_valid), readable);
    if (!readable) continue;
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    expect_same_reading(JsonView::of(text, &known), *parsed);
  }
  // Lines mangled at random with whole characters only, so they stay UTF-8: the same answers.
  const std::string seed =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a\"b ตรวจ \u0e01"}],"usage":{"n":[1,-2.5e3]}}})";
  const std::vector<std::string> pieces = {"{", "}", "[",    "]",    "\"", ":", ",", "\\", "u",       "0",      "e",
                                           "-", " ", "\x01", "\x1f", "\n", "ก", "é", "😀", "\\ud800", "\\udc00"};
  std::mt19937 random(20261229);
  int taken = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // At a character's start only, so no sequence is cut.
      size_t at = random() % (text.size() + 1);
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
      text.insert(at, pieces[random() % pieces.size()]);
    }
    SCOPED_TRACE(text);
    const bool readable = json_readable_in_place(text);
    ASSERT_EQ(json_readable_in_place(text, nullptr, Utf8::known_valid), readable);
    taken += readable;
  }
  EXPECT_GT(taken, 100);
}

// Refused texts go the usual way; none the parser refuses is ever taken.
TEST(JsonView, RefusesWhatTheParserRefusesAndSomeMore) {
  struct Case {
    std::string text;
    bool parser_takes;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {R"({"a" 1})", false},
      {R"([1 2])", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":-})", false},
      {R"({"a":.5})", false},
      {R"({"a":tru})", false},
      {R"({"a":"unclosed})", false},
      {"{\"a\":\"raw\nline\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // a surrogate written as UTF-8
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\udc00\ud800"})", false},
      {R"({"a":"\ud800\u0041"})", false},
      {R"({"a":1e999})", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {"\xEF\xBB\xBF{}", true},      // a byte-order mark
      {R"({"t\u0079pe":1})", true},  // an escaped member name
      {R"({"a":1e-400})", true},     // below a double's range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(parse_json(c.text).has_value(), c.parser_takes);
    EXPECT_FALSE(json_readable_in_place(c.text));
  }
  EXPECT_TRUE(json_readable_in_place(std::string(512, '[') + std::string(512, ']')));
}

TEST(JsonString, WrittenAsTheSerialiserWritesIt) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "สวัสดี \"ครับ\"\\/ é 😀",
      std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", 11),
      "bad \xff byte \xc3 cut \xed\xa0\x80 surrogate",
      "\xe0\xb8",
  };
  for (const auto& text : texts) {
    std::string out = "prefix:";
    append_json_string(out, text);
    EXPECT_EQ(out, "prefix:" + dump_compact(Json(text))) << text;
  }
}

// Lines mangled at random (a fixed seed): whatever is read in place, the parser takes and reads
// the same.
TEST(JsonView, MangledLinesAreNeverTakenWrongly) {
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"a\"b ตรวจ"},)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","n":[1,-2.5e3,true,null]}}]},"parent_tool_use_id":null})",
      R"({"type":"user","message":{"content":[{"tool_use_id":"t1","type":"tool_result","content":"x\u00e9\ud83d\ude00"}]}})",
  };
  const std::string pieces = "{}[]\":,\\u0aeE.-+ 9\x01\xff\xe0\xb8";
  std::mt19937 random(20261219);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % seeds.size()];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      size_t at = random() % (text.size() + 1);
      char piece = pieces[random() % pieces.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, piece);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = piece;
      }
    }
    if (!json_readable_in_place(text)) continue;
    ++taken;
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(JsonView::of(text).value(), *parsed) << text;
    expect_same_reading(JsonView::of(text), *parsed);
    expect_same_reading_indexed(text, *parsed);
  }
  EXPECT_GT(taken, 100);  // some mangled lines stay readable
}

// A string compared in place reads as its unescaped text does, whatever its escapes and length.
TEST(JsonView, ComparesAStringAsItsText) {
  const std::vector<std::string> texts = {R"("text")",  R"("tex")",  R"("texts")",  R"("t\u0065xt")",
                                          R"("te\"t")", R"("a\\b")", R"("\u0e01")", R"("ก")",
                                          R"("")",      R"("\n")",   R"("a\\\\b")", R"("\ud83d\ude00")"};
  const std::vector<std::string> wanted = {"text", "tex", "texts", "te\"t", "a\\b", "a\\\\b", "ก", "", "\n", "😀"};
  for (const auto& text : texts) {
    ASSERT_TRUE(json_readable_in_place(text));
    JsonView view = JsonView::of(text);
    for (const auto& w : wanted) EXPECT_EQ(view.string_is(w), view.string() == w) << text << " vs " << w;
  }
}

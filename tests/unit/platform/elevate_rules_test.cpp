// The pure parts of elevated runs: the result file reader, argument quoting
// and the failure text.
#include <gtest/gtest.h>

#include "platform/elevate.h"

namespace vdesk::platform {
namespace {

TEST(ElevatedOutputReader, AcceptsObjectsAndShortArrays) {
  struct Case {
    std::string json;
    ElevatedOutput expected;
  };
  const Case cases[] = {
      {R"({"exitCode":3})", {3, "", ""}},
      {"{\"exitCode\":0,\"stdout\":\"out\",\"stderr\":\"err\"}\n", {0, "out", "err"}},
      {R"({"stderr":"e","extra":[1,{"x":null}],"exitCode":-1,"stdout":"o"})", {-1, "o", "e"}},
      {R"({"exitCode":2147483647})", {2147483647, "", ""}},
      {R"({"exitCode":-2147483648})", {-2147483647 - 1, "", ""}},
      {R"({"exitCode":1,"stdout":"\u4e2d\u6587"})", {1, "中文", ""}},
      {"[0]", {0, "", ""}},
      {R"([5,"a"])", {5, "a", ""}},
      {" [ -7 , \"a\" , \"b\" ] ", {-7, "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto out = read_elevated_output(c.json);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.expected);
  }
}

// Every input here must be refused. These include values one past the 32-bit range, non-integer
// codes, null or non-string text fields, repeated keys, arrays that are empty or too long,
// trailing text, a leading byte-order mark, and a top level that is not an object or array.
TEST(ElevatedOutputReader, RefusesEverythingElseWithoutEchoingIt) {
  const std::string bad[] = {
      "",
      "{}",
      R"({"stdout":"x"})",
      R"({"exitCode":2147483648})",
      R"({"exitCode":-2147483649})",
      R"({"exitCode":3.0})",
      R"({"exitCode":"3"})",
      R"({"exitCode":null})",
      R"({"exitCode":1,"stdout":null})",
      R"({"exitCode":1,"stderr":7})",
      R"({"exitCode":1,"exitCode":2})",
      R"({"exitCode":1,"stdout":"a","stdout":"a"})",
      "[]",
      R"([1,"a","b","c"])",
      "[1,null]",
      R"(["1"])",
      R"({"exitCode":1} x)",
      "\xEF\xBB\xBF{\"exitCode\":1}",
      "null",
      R"("text")",
      "7",
  };
  for (const auto& json : bad) {
    SCOPED_TRACE(json);
    const auto out = read_elevated_output(json);
    ASSERT_FALSE(out.has_value());
    EXPECT_FALSE(out.error().empty());
  }
  // The refusal must not echo the offending value back in its message.
  const auto secret = read_elevated_output(R"({"exitCode":"tok-3f9a"})");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().find("tok-3f9a"), std::string::npos) << secret.error();
  EXPECT_EQ(read_elevated_output("{}").error(), "missing field `exitCode`");
  EXPECT_EQ(read_elevated_output(R"({"exitCode":1,"exitCode":2})").error(), "duplicate field `exitCode`");
}

// An argument is quoted only if it is empty or holds white space or a quote. Inside quotes,
// backslashes are doubled only before a quote or the closing quote. For example, a\"b has one
// backslash before the quote, which becomes two plus \" to give "a\\\"b".
TEST(QuoteWindowsArg, Table) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"daemon", "daemon"},
      {R"(C:\no\space\)", R"(C:\no\space\)"},  // backslashes alone need nothing
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\xe3\x80\x80"
       "b",
       "\"a\xe3\x80\x80"
       "b\""},  // ideographic space
      {"a\xc2\xa0"
       "b",
       "\"a\xc2\xa0"
       "b\""},  // no-break space
      {"a\xe2\x80\x8b"
       "b",
       "a\xe2\x80\x8b"
       "b"},  // zero-width space is not white space
      {R"(C:\Program Files\dir\)", R"("C:\Program Files\dir\\")"},
      {R"(C:\a b\c\\)", R"("C:\a b\c\\\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share x)", R"("\\server\share x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_arg(c.arg), c.quoted);
  }
}

// Trimmed stderr is used first, then trimmed stdout. Only when both are blank does the label with
// the exit code follow, and the ideographic space counts as blank.
TEST(ElevatedErrorText, PrefersErrorOutputThenStandardOutputThenExitCode) {
  EXPECT_EQ(elevated_error_text({1, "out", "  boom \r\n"}, "安装"), "boom");
  EXPECT_EQ(elevated_error_text({1, "\t out \n", " \n"}, "安装"), "out");
  EXPECT_EQ(elevated_error_text({-5, "  ", "\xe3\x80\x80"}, "安装"), "安装（exit -5）");
  EXPECT_EQ(elevated_error_text({2147483647, "", ""}, "共享设置"), "共享设置（exit 2147483647）");
}

// A null source puts back the system's own answer.
TEST(IsElevated, AnswerCanBeReplacedAndRestored) {
  set_elevation_source([] { return true; });
  EXPECT_TRUE(is_elevated());
  set_elevation_source([] { return false; });
  EXPECT_FALSE(is_elevated());
  set_elevation_source(nullptr);
  (void)is_elevated();  // the system's own answer again, whatever it is here
}

}  // namespace
}  // namespace vdesk::platform

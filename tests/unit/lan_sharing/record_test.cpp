/*
 * Tests the per-deployment sharing record: which texts parse_sharing_record accepts, the exact
 * bytes save_sharing_record writes, the round trip through load and remove, a failing save, and
 * where the record goes when LOCALAPPDATA is unusable. Each test that touches disk first points
 * LOCALAPPDATA at a fresh scratch folder through set_env, because the record path is derived from
 * that variable. The record lives at Varnimoth/sharing-<deployment>.json beneath it.
 */
#include <gtest/gtest.h>

#include "lan_sharing/sharing_record.h"
#include "sharing_fixture.h"

namespace vdesk::lan {
namespace {

using fakes::set_env;
using fakes::slurp;

// Accepted: an object holding each of the five keys exactly once, in any order, with extra keys of
// any shape skipped, or an array of exactly five values in declaration order. The deployment must
// equal the expected one, letter case included. Both ports must be integers from 0 to 65535, and
// createdAt must be a string. Only whitespace may follow the value, and a byte-order mark or
// invalid UTF-8 refuses the text. Nesting may reach 128 levels counting the outer object, so 127
// brackets pass and 128 fail; brackets inside strings do not count.
TEST(SharingRecord, AcceptanceTable) {
  const std::string full =
      R"({"deployment":"dev","port":9630,"targetAddress":"127.0.0.1","targetPort":19630,"createdAt":"17"})";
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"the written form", encode_sharing_record({"dev", 9630, "127.0.0.1", 19630, "17"}), true},
      {"compact, keys in order", full, true},
      {"keys in another order with an extra key",
       R"({"createdAt":"1","extra":{"a":[1,2,{"b":null}]},"targetPort":1,"targetAddress":"x","port":2,"deployment":"dev"})",
       true},
      {"blank lines after the brace", full + "\n\r\n \t\n", true},
      {"anything else after the brace", full + "\nx", false},
      {"a second value after it", full + "{}", false},
      {"foreign deployment", R"({"deployment":"prod","port":9630,"targetAddress":"a","targetPort":1,"createdAt":"1"})",
       false},
      {"deployment in other letter case",
       R"({"deployment":"Dev","port":9630,"targetAddress":"a","targetPort":1,"createdAt":"1"})", false},
      {"no createdAt", R"({"deployment":"dev","port":9630,"targetAddress":"a","targetPort":1})", false},
      {"port above 65535", R"({"deployment":"dev","port":65536,"targetAddress":"a","targetPort":1,"createdAt":"1"})",
       false},
      {"port 65535 and 0", R"({"deployment":"dev","port":65535,"targetAddress":"a","targetPort":0,"createdAt":"1"})",
       true},
      {"port as a string", R"({"deployment":"dev","port":"9630","targetAddress":"a","targetPort":1,"createdAt":"1"})",
       false},
      {"negative port", R"({"deployment":"dev","port":-1,"targetAddress":"a","targetPort":1,"createdAt":"1"})", false},
      {"fractional port", R"({"deployment":"dev","port":9630.0,"targetAddress":"a","targetPort":1,"createdAt":"1"})",
       false},
      {"createdAt as a number", R"({"deployment":"dev","port":9630,"targetAddress":"a","targetPort":1,"createdAt":1})",
       false},
      {"a key given twice",
       R"({"deployment":"dev","port":1,"port":2,"targetAddress":"a","targetPort":1,"createdAt":"1"})", false},
      {"array in declaration order", R"(["dev",9630,"127.0.0.1",19630,"5"])", true},
      {"array starting with the port", R"([9630,"dev","127.0.0.1",19630,"5"])", false},
      {"array of four", R"(["dev",9630,"127.0.0.1",19630])", false},
      {"array of six", R"(["dev",9630,"127.0.0.1",19630,"5",1])", false},
      {"not UTF-8",
       "{\"deployment\":\"dev\xff\",\"port\":1,\"targetAddress\":\"a\",\"targetPort\":1,\"createdAt\":\"1\"}", false},
      {"byte-order mark", "\xEF\xBB\xBF" + full, false},
      {"nesting of 128 in a skipped value",
       R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
           R"(,"deployment":"dev","port":1,"targetAddress":"a","targetPort":1,"createdAt":"1"})",
       true},
      {"nesting of 129",
       R"({"x":)" + std::string(128, '[') + std::string(128, ']') +
           R"(,"deployment":"dev","port":1,"targetAddress":"a","targetPort":1,"createdAt":"1"})",
       false},
      {"brackets inside strings do not nest",
       R"({"x":")" + std::string(300, '[') +
           R"(","deployment":"dev","port":1,"targetAddress":"a","targetPort":1,"createdAt":"1"})",
       true},
      {"empty file", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sharing_record(c.text, "dev").has_value(), c.loads) << c.what;

  // The array's values fill deployment, port, targetAddress, targetPort and createdAt, in that
  // order.
  const auto array = parse_sharing_record(R"(["dev",9630,"127.0.0.1",19630,"5"])", "dev");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (SharingRecord{"dev", 9630, "127.0.0.1", 19630, "5"}));
}

// The file is written with two-space indentation, one key per line in declaration order, and no
// final newline. Save returns nullopt on success.
TEST(SharingRecord, WrittenBytesAndRoundTrip) {
  const auto root = fakes::scratch("record-bytes");
  set_env("LOCALAPPDATA", platform::path_to_utf8(root));
  const SharingRecord record{"dev-1", 9630, "127.0.0.1", 19630, "1765000000"};
  ASSERT_EQ(save_sharing_record(record), std::nullopt);
  EXPECT_EQ(slurp(root / "Varnimoth" / "sharing-dev-1.json"),
            "{\n"
            "  \"deployment\": \"dev-1\",\n"
            "  \"port\": 9630,\n"
            "  \"targetAddress\": \"127.0.0.1\",\n"
            "  \"targetPort\": 19630,\n"
            "  \"createdAt\": \"1765000000\"\n"
            "}");
  EXPECT_EQ(load_sharing_record("dev-1"), record);
  // Another deployment's file name is not this one's, and its record is not read.
  EXPECT_EQ(load_sharing_record("dev-2"), std::nullopt);
  // A foreign record under this code's name is not used.
  fakes::spit(root / "Varnimoth" / "sharing-dev-2.json", encode_sharing_record(record));
  // The deployment inside the file is checked against the one asked for, not only the file name.
  EXPECT_EQ(load_sharing_record("dev-2"), std::nullopt);

  // Written in place over a longer file: nothing of the old one remains.
  fakes::spit(root / "Varnimoth" / "sharing-dev-1.json", std::string(4000, ' ') + "x");
  // Any leftover bytes after the closing brace would make the load on the next line refuse the
  // record, so this load shows the old content is wholly replaced.
  ASSERT_EQ(save_sharing_record(record), std::nullopt);
  EXPECT_EQ(load_sharing_record("dev-1"), record);

  remove_sharing_record("dev-1");
  EXPECT_FALSE(std::filesystem::exists(root / "Varnimoth" / "sharing-dev-1.json"));
  remove_sharing_record("dev-1");  // a missing file is no error
}

// A plain file where the Varnimoth folder should be makes saving fail. The failure comes back as
// the system's non-empty message instead of nullopt.
TEST(SharingRecord, SaveFailureIsTheSystemText) {
  const auto root = fakes::scratch("record-blocked");
  set_env("LOCALAPPDATA", platform::path_to_utf8(root));
  fakes::spit(root / "Varnimoth", "a file where the folder belongs");
  const auto err = save_sharing_record({"dev", 1, "127.0.0.1", 2, "3"});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->empty());
}

// An empty, relative or unset LOCALAPPDATA is not used. The record then lies under the temporary
// folder, with the same Varnimoth/sharing-<deployment>.json tail.
TEST(SharingRecord, UnusableLocalAppDataFallsBackToTheTemporaryFolder) {
  for (const char* value : std::initializer_list<const char*>{"", "relative/folder", nullptr}) {
    // Passing nullopt to set_env removes the variable, which covers the unset case.
    set_env("LOCALAPPDATA", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(sharing_record_path("dev"), platform::temp_dir() / "Varnimoth" / "sharing-dev.json")
        << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace vdesk::lan

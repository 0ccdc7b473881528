/*
 * Checks that a scheduled task's XML, as schtasks prints it in UTF-16 or UTF-8, becomes a
 * TaskDefinition. It also covers the helpers beneath that: start tags are found by name, element
 * text is taken and trimmed, five entities are decoded, and numbers and ISO durations are read.
 * task_definition_matches compares an expected definition with a registered one for the current
 * user. It skips the task name and the expected accounts, compares some fields without regard to
 * case and compares paths after normalize_task_path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fakes/test_support.h"
#include "varnimoth/protocol/task_definition.h"

namespace varnimoth::protocol {
namespace {

std::string read_fixture(const std::string& name) {
  const char* root = std::getenv("VDESK_SOURCE_DIR");
  // Fixtures are looked up under VDESK_SOURCE_DIR, or under the working directory when that
  // variable is unset.
  const std::string path = std::string(root ? root : ".") + "/tests/unit/protocol/fixtures/" + name;
  std::string bytes = vdesk::fakes::slurp(path);
  // An unreadable fixture fails the test but still returns empty text, which parse_task_xml then
  // refuses.
  EXPECT_FALSE(bytes.empty()) << "cannot read " << path;
  return bytes;
}

// The task as the connector would describe it; the fixtures hold the same task
// as schtasks prints it.
TaskDefinition prod_definition() {
  TaskDefinition d;
  d.taskName = "Varnimoth Daemon prod";
  // The executable path keeps its surrounding quotes as they are read from the fixture.
  d.desktopExecutablePath = "\"C:\\Users\\alice\\AppData\\Local\\Varnimoth-prod\\varnimoth-desktop.exe\"";
  d.arguments = "supervise-daemon --deployment prod";
  d.workingDirectory = "C:\\Users\\alice\\AppData\\Local\\Varnimoth-prod";
  d.runLevel = "Highest";
  d.stopOnIdleEnd = false;
  d.logonType = "Interactive";
  d.triggerAtLogon = true;
  d.startWhenAvailable = true;
  d.allowStartIfOnBatteries = true;
  d.dontStopIfGoingOnBatteries = true;
  d.executionTimeLimitZero = true;
  d.restartCount = 999;
  d.restartIntervalMinutes = 1;
  d.repetitionIntervalMinutes = 90;  // the TimeTrigger's, not the LogonTrigger's
  // Holds multi-byte UTF-8 and the characters XML must escape, so entity decoding is covered in
  // both encodings.
  d.description = "Varnimoth \xE6\x8E\xA5\xE5\x85\xA5\xE5\x99\xA8 host & keeper <prod>";
  // The principal is a security identifier while the trigger user is a domain-qualified account.
  // Matching treats the two differently.
  d.userId = "S-1-5-21-1004336348-1177238915-682003330-1001";
  d.triggerUserId = "DESKTOP-7Q2\\alice";
  return d;
}

TEST(TaskXml, ReadsSchtasksOutputInUtf16AndUtf8Alike) {
  const std::string utf16 = read_fixture("task-prod.utf16le.xml");
  // Makes sure this fixture really starts with the little-endian mark, so the case exercises
  // UTF-16 decoding.
  ASSERT_TRUE(utf16.starts_with("\xFF\xFE"));
  auto from_utf16 = parse_task_xml(utf16);
  ASSERT_TRUE(from_utf16.has_value());
  EXPECT_EQ(*from_utf16, prod_definition());

  auto from_utf8 = parse_task_xml(read_fixture("task-prod.utf8.xml"));
  ASSERT_TRUE(from_utf8.has_value());
  EXPECT_EQ(*from_utf8, *from_utf16);
}

TEST(TaskXml, NeedsATaskStartTag) {
  EXPECT_FALSE(parse_task_xml("").has_value());
  EXPECT_FALSE(parse_task_xml("<Tasks></Tasks>").has_value());
  // A self-closing tag, an end tag and an unterminated tag are all refused. The name must be
  // followed by white space or '>'.
  EXPECT_FALSE(parse_task_xml("<Task/>").has_value());
  EXPECT_FALSE(parse_task_xml("</Task>").has_value());
  EXPECT_FALSE(parse_task_xml("<Task").has_value());
  // The name matches in any case. With no children every field is default except stopOnIdleEnd,
  // which is true when its element is absent.
  auto bare = parse_task_xml("<TASK>");
  ASSERT_TRUE(bare.has_value());
  TaskDefinition defaults;
  defaults.stopOnIdleEnd = true;
  EXPECT_EQ(*bare, defaults);
  EXPECT_TRUE(parse_task_xml("<task\tversion='1.2'>").has_value());
}

TEST(TaskXml, FindsElementsByNameOnly) {
  // TagSpan is the offset of '<' and the offset just past '>'. "<Tasks>" is 7 bytes and is
  // skipped, and "<Task a='1'>" is 12 bytes, which gives 7 to 19.
  EXPECT_EQ(find_start_tag("<Tasks><Task a='1'>", "task"), (TagSpan{7, 19}));
  // "<x-task>" and "<Task-x>" take 8 bytes each and are skipped, so the match starts at 16. A
  // newline before '>' counts as white space, and the span ends at 23.
  EXPECT_EQ(find_start_tag("<x-task><Task-x><TASK\n>", "Task"), (TagSpan{16, 23}));
  EXPECT_EQ(find_start_tag("<Task/>", "Task"), std::nullopt);
  // element_inner takes the text between the first start tag and the first end tag after it.
  // Nesting is not counted. An unclosed element, or an end tag with a space before '>', gives
  // nullopt.
  EXPECT_EQ(element_inner("<a><b>1</b><b>2</b></a>", "b"), "1");
  EXPECT_EQ(element_inner("<B>x<b>y</b>z</B>", "b"), "x<b>y");  // nesting is not counted
  EXPECT_EQ(element_inner("<b>open", "b"), std::nullopt);
  EXPECT_EQ(element_inner("<b>x</b >", "b"), std::nullopt);
  EXPECT_EQ(element_text(std::nullopt, "b"), "");
  // element_text trims white space on both sides, a three-byte UTF-8 sequence here included, and
  // gives empty text for a missing element.
  EXPECT_EQ(element_text("<b>\n\t \xE3\x80\x80 v \r\n</b>", "b"), "v");
}

TEST(TaskXml, DecodesFiveEntitiesWithAmpLast) {
  // Only five named entities are replaced, matched with their case, and &amp; goes last so its
  // output is not read again: "&amp;lt;" yields "&lt;". Numeric references and CDATA are left as
  // they are.
  const std::pair<const char*, const char*> cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"}, {"&amp;lt;", "&lt;"}, {"&amp;amp;", "&amp;"}, {"&#38;", "&#38;"},
      {"<![CDATA[x]]>", "<![CDATA[x]]>"},      {"&LT;", "&LT;"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(element_text("<d>" + std::string(raw) + "</d>", "d"), text) << raw;
  }
}

// One field read from a Task document with the given body.
TaskDefinition read_body(const std::string& body) { return read_task_definition("<Task>" + body + "</Task>"); }

TEST(TaskXml, MapsTextFields) {
  // One leading backslash is removed from the URI. A doubled one leaves a single backslash, and a
  // name without one is kept.
  EXPECT_EQ(read_body("<URI>\\Name</URI>").taskName, "Name");
  EXPECT_EQ(read_body("<URI>\\\\Name</URI>").taskName, "\\Name");
  EXPECT_EQ(read_body("<URI>Name</URI>").taskName, "Name");
  // HighestAvailable and LeastPrivilege map in any case to Highest and Limited. Any other value is
  // only trimmed.
  const std::pair<const char*, const char*> run_levels[] = {
      {"highestavailable", "Highest"},
      {"HIGHESTAVAILABLE", "Highest"},
      {"LeastPrivilege", "Limited"},
      {"  Custom  ", "Custom"},
  };
  for (const auto& [raw, level] : run_levels) {
    EXPECT_EQ(read_body(std::string("<Principals><RunLevel>") + raw + "</RunLevel></Principals>").runLevel, level);
  }
  // The four known logon types map without regard to case. Group and "interactive" are not among
  // the raw names, so they pass through unchanged.
  const std::pair<const char*, const char*> logon_types[] = {
      {"interactivetoken", "Interactive"},  {"s4u", "S4U"},     {"PASSWORD", "Password"},
      {"serviceaccount", "ServiceAccount"}, {"Group", "Group"}, {"interactive", "interactive"},
  };
  for (const auto& [raw, type] : logon_types) {
    EXPECT_EQ(read_body(std::string("<Principals><LogonType>") + raw + "</LogonType></Principals>").logonType, type);
  }
  // Principals is found anywhere, not only where the schema puts it.
  EXPECT_EQ(read_body("<UserId>outside</UserId><Principals><UserId>in</UserId></Principals>").userId, "in");
  // A self-closing or unclosed element reads as empty text.
  EXPECT_EQ(read_body("<Description/>").description, "");
  EXPECT_EQ(read_body("<Description>never closed").description, "");
}

TEST(TaskXml, ReadsFlags) {
  auto idle = [](const char* body) { return read_body(body).stopOnIdleEnd; };
  // stopOnIdleEnd is false only for an explicit false. A missing or empty element gives true.
  EXPECT_TRUE(idle(""));
  EXPECT_TRUE(idle("<IdleSettings><StopOnIdleEnd></StopOnIdleEnd></IdleSettings>"));
  EXPECT_TRUE(idle("<IdleSettings><StopOnIdleEnd>TRUE</StopOnIdleEnd></IdleSettings>"));
  EXPECT_FALSE(idle("<IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd></IdleSettings>"));

  auto allow = [](const char* value) {
    return read_body(std::string("<Settings><DisallowStartIfOnBatteries>") + value +
                     "</DisallowStartIfOnBatteries></Settings>")
        .allowStartIfOnBatteries;
  };
  // allowStartIfOnBatteries inverts DisallowStartIfOnBatteries but needs a value. No element,
  // empty text and "True" give false, while "false" and even "no" give true.
  EXPECT_FALSE(read_body("<Settings></Settings>").allowStartIfOnBatteries);
  EXPECT_FALSE(allow(""));
  EXPECT_TRUE(allow("false"));
  EXPECT_FALSE(allow("True"));
  EXPECT_TRUE(allow("no"));
  // dontStopIfGoingOnBatteries inverts StopIfGoingOnBatteries in the same way.
  EXPECT_TRUE(read_body("<Settings><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries></Settings>")
                  .dontStopIfGoingOnBatteries);
  EXPECT_FALSE(read_body("<Settings><StopIfGoingOnBatteries>true</StopIfGoingOnBatteries></Settings>")
                   .dontStopIfGoingOnBatteries);

  // startWhenAvailable needs the word true in any case; "1" does not count.
  EXPECT_TRUE(read_body("<Settings><StartWhenAvailable>TRUE</StartWhenAvailable></Settings>").startWhenAvailable);
  EXPECT_FALSE(read_body("<Settings><StartWhenAvailable>1</StartWhenAvailable></Settings>").startWhenAvailable);
  // An ExecutionTimeLimit of PT0S, in any case, marks a zero limit, and any other duration does
  // not.
  EXPECT_TRUE(read_body("<Settings><ExecutionTimeLimit>pt0s</ExecutionTimeLimit></Settings>").executionTimeLimitZero);
  EXPECT_FALSE(read_body("<Settings><ExecutionTimeLimit>PT72H</ExecutionTimeLimit></Settings>").executionTimeLimitZero);

  // triggerAtLogon needs a LogonTrigger with both a start and an end tag. An unclosed or
  // self-closing one does not count.
  EXPECT_TRUE(read_body("<LogonTrigger></LogonTrigger>").triggerAtLogon);
  EXPECT_FALSE(read_body("<LogonTrigger><UserId>a</UserId>").triggerAtLogon);
  EXPECT_FALSE(read_body("<LogonTrigger/>").triggerAtLogon);
}

TEST(TaskXml, ReadsNumbersAndDurations) {
  // A count allows one optional sign and surrounding white space. Anything else, an empty value,
  // or a value beyond int64 gives 0.
  const std::pair<const char*, std::int64_t> counts[] = {
      {"3", 3},
      {"+3", 3},
      {"-2", -2},
      {" 7 ", 7},
      {"x", 0},
      {"", 0},
      {"+-3", 0},
      {"-", 0},
      {"3x", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const auto& [raw, count] : counts) {
    EXPECT_EQ(read_body(std::string("<RestartOnFailure><Count>") + raw + "</Count></RestartOnFailure>").restartCount,
              count)
        << raw;
  }
  // Hours and minutes add up in minutes: PT1H30M gives 60 + 30 = 90. Seconds are dropped, a day
  // part makes the whole duration 0, and text before the P is skipped. Overflow at any step gives
  // 0, as 9223372036854775807 hours times 60 does.
  const std::pair<const char*, std::int64_t> durations[] = {
      {"PT1H30M", 90},
      {"PT90M", 90},
      {"PT10S", 0},
      {"P1D", 0},
      {"P1DT2H", 0},
      {"pt5m", 5},
      {"PT2H", 120},
      {"PT1H1S", 60},
      {"PTH5M", 5},
      {"", 0},
      {"xxPT3M", 3},
      {"PT99999999999999999999M", 0},
      {"PT9223372036854775807H", 0},
  };
  for (const auto& [raw, minutes] : durations) {
    EXPECT_EQ(duration_minutes(raw), minutes) << raw;
  }
  // number_before reads the digits just before the first occurrence of the letter. "H12H" has none
  // there, so it gives nullopt, which is why "PTH5M" counts only its minutes.
  EXPECT_EQ(number_before("ab12H", 'H'), 12);
  EXPECT_EQ(number_before("12", 'H'), std::nullopt);
  EXPECT_EQ(number_before("H12H", 'H'), std::nullopt);
  // Digits are collected backward from the end of the text, and reversed_chars_to_string turns
  // them around again.
  EXPECT_EQ(trailing_digits_reversed("a123"), "321");
  EXPECT_EQ(reversed_chars_to_string("321"), "123");

  // RestartOnFailure's Interval is read as a duration in minutes.
  EXPECT_EQ(read_body("<RestartOnFailure><Interval>PT5M</Interval></RestartOnFailure>").restartIntervalMinutes, 5);
  // Only the repetition of a time trigger counts.
  EXPECT_EQ(read_body("<LogonTrigger><Repetition><Interval>PT5M</Interval></Repetition></LogonTrigger>")
                .repetitionIntervalMinutes,
            0);
  EXPECT_EQ(read_body("<TimeTrigger><Repetition><Interval>PT5M</Interval></Repetition></TimeTrigger>")
                .repetitionIntervalMinutes,
            5);
}

TEST(TaskDefinitionMatch, ComparesForTheCurrentUser) {
  // These values could never match, which shows that the task name and the expected accounts are
  // left out of the comparison.
  TaskDefinition expected = prod_definition();
  expected.userId = "";  // the expected accounts are not compared
  expected.triggerUserId = "whoever";
  expected.taskName = "other";

  // As registered through schtasks, the principal is a security identifier.
  const TaskDefinition registered = prod_definition();
  // A security identifier as principal never equals a user name, so the task as registered this
  // way does not match.
  EXPECT_FALSE(task_definition_matches(expected, registered, "alice"));

  TaskDefinition actual = registered;
  actual.userId = "desktop-7q2\\ALICE";
  // Account names are compared after any domain prefix on either side, without regard to case.
  EXPECT_TRUE(task_definition_matches(expected, actual, "Alice"));
  EXPECT_TRUE(task_definition_matches(expected, actual, "OTHERPC\\alice"));
  EXPECT_FALSE(task_definition_matches(expected, actual, "bob"));
  // An empty current user matches nothing.
  EXPECT_FALSE(task_definition_matches(expected, actual, ""));

  TaskDefinition other_trigger_user = actual;
  other_trigger_user.triggerUserId = "bob";
  // The actual trigger user must also name the current user.
  EXPECT_FALSE(task_definition_matches(expected, other_trigger_user, "alice"));

  TaskDefinition paths = actual;
  // Paths compare after normalize_task_path, so slash direction and case do not matter. The quotes
  // are present on both sides.
  paths.desktopExecutablePath = "\"c:/users/ALICE/appdata/local/varnimoth-prod/VARNIMOTH-DESKTOP.EXE\"";
  paths.workingDirectory = "c:/Users/alice/AppData/Local/Varnimoth-prod";
  EXPECT_TRUE(task_definition_matches(expected, paths, "alice"));
}

TEST(TaskDefinitionMatch, AnyComparedFieldDiffers) {
  TaskDefinition base = prod_definition();
  base.userId = "alice";
  using Change = void (*)(TaskDefinition&);
  // Each change alters one compared field. Arguments and description are compared exactly, so a
  // change of case or a trailing space is enough.
  const Change changes[] = {
      [](TaskDefinition& d) { d.desktopExecutablePath += "x"; },
      [](TaskDefinition& d) { d.arguments = "SUPERVISE-DAEMON --deployment prod"; },
      [](TaskDefinition& d) { d.workingDirectory = "C:\\"; },
      [](TaskDefinition& d) { d.runLevel = "Limited"; },
      [](TaskDefinition& d) { d.stopOnIdleEnd = !d.stopOnIdleEnd; },
      [](TaskDefinition& d) { d.logonType = "S4U"; },
      [](TaskDefinition& d) { d.triggerAtLogon = false; },
      [](TaskDefinition& d) { d.startWhenAvailable = false; },
      [](TaskDefinition& d) { d.allowStartIfOnBatteries = false; },
      [](TaskDefinition& d) { d.dontStopIfGoingOnBatteries = false; },
      [](TaskDefinition& d) { d.executionTimeLimitZero = false; },
      [](TaskDefinition& d) { d.restartCount = 3; },
      [](TaskDefinition& d) { d.restartIntervalMinutes = 2; },
      [](TaskDefinition& d) { d.repetitionIntervalMinutes = 0; },
      [](TaskDefinition& d) { d.description += " "; },
  };
  ASSERT_TRUE(task_definition_matches(base, base, "alice"));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    TaskDefinition changed = base;
    changes[i](changed);
    EXPECT_FALSE(task_definition_matches(base, changed, "alice")) << "change " << i;
  }
  TaskDefinition case_only = base;
  // Only runLevel and logonType are compared without regard to case.
  case_only.runLevel = "HIGHEST";
  case_only.logonType = "interactive";
  EXPECT_TRUE(task_definition_matches(base, case_only, "alice"));
}

TEST(UserMatches, ComparesTheAccountNameOnly) {
  // Empty on either side never matches, a security identifier is never taken for a name, and the
  // names must be equal as a whole, so a longer name does not match.
  EXPECT_TRUE(user_matches("alice", "alice"));
  EXPECT_TRUE(user_matches("alice", "PC\\ALICE"));
  EXPECT_TRUE(user_matches("DOMAIN\\alice", "alice"));
  EXPECT_FALSE(user_matches("alice", ""));
  EXPECT_FALSE(user_matches("", "alice"));
  EXPECT_FALSE(user_matches("", ""));
  EXPECT_FALSE(user_matches("alice", "S-1-5-21-1004336348-1177238915-682003330-1001"));
  EXPECT_FALSE(user_matches("alice", "alice2"));
  // Forward slashes become backslashes and the case is lowered.
  EXPECT_EQ(normalize_task_path("C:/Program Files\\App"), "c:\\program files\\app");
}

}  // namespace
}  // namespace varnimoth::protocol

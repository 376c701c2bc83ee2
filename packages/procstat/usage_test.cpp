/*
 * Checks the two parsers on fixed text and readSelf on the running test process. The stat cases
 * put different command names before one shared tail whose relevant numbers all differ, so that a
 * field read from the wrong position shows up. The live test can't know exact values, so it checks
 * bounds and the change in open descriptors between two readings.
 */
#include "procstat/usage.hpp"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace procstat {
namespace {

// The line of a real process, with the fields that matter made distinct.
constexpr std::string_view kTail =
    " S 1 2 3 0 -1 4194560 100 0 0 0 1500 250 0 0 20 0 1 0 98765 123456789 1234 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0";

// Names with parentheses, blanks or nothing at all must not shift the fields. In "x) (y" the first
// closing parenthesis belongs to the name, so only a search from the end finds the right one.
TEST(ParseStatTest, CommandNames) {
  const std::string names[] = {"velmora", "a b", "x) (y", ")", "((", ""};
  for (const std::string& name : names) {
    const std::string text = "4242 (" + name + ")" + std::string(kTail);
    const auto got = parseStat(text);
    // The message is evaluated only on failure, when there is an error to dereference.
    ASSERT_TRUE(got.ok()) << name << ": " << got.error->text();
    EXPECT_EQ(got.value.userTicks, 1500u) << name;
    EXPECT_EQ(got.value.systemTicks, 250u) << name;
    EXPECT_EQ(got.value.startTicks, 98765u) << name;
    EXPECT_EQ(got.value.virtualBytes, 123456789u) << name;
    EXPECT_EQ(got.value.residentPages, 1234u) << name;
  }
}

TEST(ParseStatTest, Refused) {
  // In order: no parenthesis in the first two, too few fields, a number with a letter inside, and
  // a negative one, which an unsigned parse rejects.
  const std::string refused[] = {
      "",
      "4242 velmora S 1",
      "4242 (velmora) S 1 2 3",
      "4242 (velmora)" + std::string(kTail).replace(kTail.find("1500"), 4, "15x0"),
      "4242 (velmora)" + std::string(kTail).replace(kTail.find("98765"), 5, "-9876"),
  };
  for (const std::string& text : refused) EXPECT_FALSE(parseStat(text).ok()) << text;
}

TEST(ParseMaxOpenFilesTest, Table) {
  const std::string head =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n";
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::uint64_t> want;
  };
  // The first number, the soft limit, must win over the hard one. The last line may lack its
  // newline, and a missing line, a word or a bare label is an error.
  const Case cases[] = {
      {head + "Max open files            4096                 524288               files     \n",
       true, 4096},
      {head + "Max open files            unlimited            unlimited            files     \n",
       true, std::nullopt},
      {head + "Max open files            1024                 4096                 files", true,
       1024},
      {head, false, std::nullopt},
      {head + "Max open files            lots                 4096                 files\n", false,
       std::nullopt},
      {head + "Max open files\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parseMaxOpenFiles(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.value, c.want) << c.text;
    }
  }
}

TEST(ReadSelfTest, ReadsThisProcess) {
  const Usage before = readSelf();
  // maxFds is left out because it is absent when the limit is unlimited.
  ASSERT_TRUE(before.cpuSeconds && before.residentBytes && before.virtualBytes &&
              before.startTimeSeconds && before.openFds);
  EXPECT_GE(*before.cpuSeconds, 0);
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  EXPECT_GT(*before.startTimeSeconds, 0);
  // tv_sec drops the fraction of the current second, so a process that has just started could
  // otherwise seem to start later than now.
  EXPECT_LE(*before.startTimeSeconds, static_cast<double>(now.tv_sec) + 1);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both pipe ends must still be open here. Comparing with the earlier reading makes the check
  // independent of how many descriptors the test runner holds.
  const Usage after = readSelf();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(after.openFds);
  EXPECT_EQ(*after.openFds, *before.openFds + 2);
}

}  // namespace
}  // namespace procstat

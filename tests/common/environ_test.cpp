/*
 * Checks a putenv and unsetenv pair that edits the process environment directly. Results are read
 * back through the C library's getenv and, in one test, through a child shell, so the changed
 * array must be the one both use. Entries are the caller's own strings rather than copies, so the
 * tests keep them in static storage and remove them before they end.
 */
#include "common/environ.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Asks a shell started by popen, which inherits the environment. An unset variable and an empty
// one both give "". The name is pasted into the command, so it must be a plain variable name.
std::string childSees(const char* name) {
  std::string cmd = std::string("printf %s \"$") + name + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "(popen failed)";
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n);
}

TEST(Environ, AddReplaceRemove) {
  static char first[] = "ZATENV_A=one";
  static char second[] = "ZATENV_A=two";
  static char other[] = "ZATENV_AB=three";
  ASSERT_EQ(zat::putenv(first), 0);
  ASSERT_EQ(zat::putenv(other), 0);
  EXPECT_STREQ(std::getenv("ZATENV_A"), "one");
  EXPECT_STREQ(std::getenv("ZATENV_AB"), "three");
  // The caller's string is the entry itself.
  first[9] = 'O';
  EXPECT_STREQ(std::getenv("ZATENV_A"), "One");
  ASSERT_EQ(zat::putenv(second), 0);
  EXPECT_STREQ(std::getenv("ZATENV_A"), "two");
  EXPECT_EQ(childSees("ZATENV_A"), "two");

  EXPECT_EQ(zat::unsetenv("ZATENV_A"), 0);
  EXPECT_EQ(std::getenv("ZATENV_A"), nullptr);
  EXPECT_STREQ(std::getenv("ZATENV_AB"), "three");  // a longer name is another entry
  EXPECT_EQ(childSees("ZATENV_A"), "");
  EXPECT_EQ(zat::unsetenv("ZATENV_A"), -1);
  // A mere prefix of existing names matches no entry.
  EXPECT_EQ(zat::unsetenv("ZATENV_"), -1);
  EXPECT_EQ(zat::unsetenv("ZATENV_AB"), 0);

  static char noValue[] = "ZATENV_NOVALUE";
  EXPECT_EQ(zat::putenv(noValue), -1);
}

TEST(Environ, GrowsAndSurvivesAReplacedEnvironment) {
  static std::vector<std::string> entries;
  entries.clear();
  // All strings are built before the first putenv, because a growing vector may move them and
  // leave the environment with stale pointers.
  for (int i = 0; i < 40; ++i) entries.push_back("ZATENV_N" + std::to_string(i) + "=" + std::to_string(i));
  for (std::string& e : entries) ASSERT_EQ(zat::putenv(&e[0]), 0);
  for (int i = 0; i < 40; ++i) {
    EXPECT_STREQ(std::getenv(("ZATENV_N" + std::to_string(i)).c_str()), std::to_string(i).c_str());
  }
  // The C library may put its own array in place; the next change starts from it.
  ASSERT_EQ(setenv("ZATENV_LIBC", "libc", 1), 0);
  static char after[] = "ZATENV_AFTER=after";
  ASSERT_EQ(zat::putenv(after), 0);
  EXPECT_STREQ(std::getenv("ZATENV_LIBC"), "libc");
  EXPECT_STREQ(std::getenv("ZATENV_AFTER"), "after");
  EXPECT_STREQ(std::getenv("ZATENV_N39"), "39");
  // Each removal must succeed, which also proves that all 40 entries survived the switch to the C
  // library's array.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(zat::unsetenv(("ZATENV_N" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(zat::unsetenv("ZATENV_AFTER"), 0);
  EXPECT_EQ(zat::unsetenv("ZATENV_LIBC"), 0);
  EXPECT_EQ(std::getenv("ZATENV_N0"), nullptr);
}

}  // namespace

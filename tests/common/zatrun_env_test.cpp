/*
 * Checks that the root, files and boot paths are worked out from the environment into shared
 * globals that hold until a reset, and that the Unix user name is cut to a fixed length.
 */
#include "common/zatrun_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ZatrunEnv, RootPaths) {
  unsetenv("ZATROOT");
  unsetenv("ZaTsHmId");
  EXPECT_EQ(zatfiles(nullptr), 0);
  EXPECT_STREQ(zatrunroot, "/zatrun/");
  EXPECT_STREQ(zatrunfiles, "/zatrun/zatfiles");
  EXPECT_STREQ(zatrunboot, "/zatrun/zatboot.sys");

  // Set once: later calls only report the monitor flag.
  EXPECT_EQ(zatfiles("/other"), 0);
  EXPECT_STREQ(zatrunroot, "/zatrun/");

  EXPECT_EQ(zatfiles(ZATFILES_RESET), 0);
  setenv("ZATROOT", "/opt/zr/", 1);
  setenv("ZaTsHmId", "1", 1);
  // Without the reset the paths of the earlier call would stay; the 1 comes from ZaTsHmId.
  EXPECT_EQ(zatfiles(ZATFILES_RESET), 1);
  EXPECT_STREQ(zatrunroot, "/opt/zr/");
  EXPECT_STREQ(zatrunboot, "/opt/zr/zatboot.sys");

  // A root that would have to be cut is refused.
  setenv("ZATROOT", ("/" + std::string(120, 'r')).c_str(), 1);
  zatfiles(ZATFILES_RESET);
  EXPECT_STREQ(zatrunroot, "");
  EXPECT_STREQ(zatrunboot, "");
  // The paths outlive this test, so both variables are cleared before the reset that restores the
  // defaults.
  unsetenv("ZATROOT");
  unsetenv("ZaTsHmId");
  EXPECT_EQ(zatfiles(ZATFILES_RESET), 0);
  EXPECT_STREQ(zatrunfiles, "/zatrun/zatfiles");
}

TEST(ZatrunEnv, UnixUser) {
  struct passwd* pw = getpwuid(getuid());
  // A user id with no passwd entry expects an empty name; a 20-character name keeps its first 15.
  const std::string expected = pw ? std::string(pw->pw_name).substr(0, 15) : "";
  EXPECT_EQ(std::string(getUnixUser()), expected);
}

}  // namespace

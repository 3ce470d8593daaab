/*
 * Checks how a program name is looked up in the working directory and a list of directories, with
 * and without extensions. Each test works in its own scratch directory, creates files with chosen
 * modes and compares the path that comes back. The lookup keeps state between calls: whether
 * execute permission is needed, the cache of found names and stickyBit. The fixture therefore sets
 * the permission rule before and after each test, and the environment test puts PATH back.
 */
#include "common/search_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A scratch directory that is also the working directory while a test runs.
class SearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/searchpath.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    // The lookup tries the working directory, so it has to be the scratch directory, and the
    // relative mkdir calls below rely on it as well.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    mkdir("a", 0755);
    mkdir("b", 0755);
    setExecRequired(1);
  }
  void TearDown() override {
    setExecRequired(1);
    // Leaves the directory before it is deleted, so later tests do not start in one that is gone.
    EXPECT_EQ(chdir(oldCwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  void file(const std::string& rel, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // chmod, which sets the mode regardless of the umask.
    std::ofstream(dir_ + "/" + rel) << "x";
    chmod((dir_ + "/" + rel).c_str(), mode);
  }
  std::string abs(const std::string& rel) const { return dir_ + "/" + rel; }
  // Turns a null result into "(none)", since a std::string must not be built from a null pointer.
  // It also copies the path before another search.
  static std::string str(const char* p) { return p ? p : "(none)"; }

  std::string dir_;
  char oldCwd_[4096];
};

TEST_F(SearchPathTest, WorkingDirectoryThenPathList) {
  const std::string list = abs("a") + ":" + abs("b");
  // The files appear in reverse order of precedence, b, a, then the working directory, so each new
  // one must take over from the last.
  file("b/sh", 0755);
  EXPECT_EQ(str(searchPath("sh", list.c_str())), abs("b/sh"));
  file("a/sh", 0755);
  EXPECT_EQ(str(searchPath("sh", list.c_str())), abs("a/sh"));
  file("sh", 0755);
  EXPECT_EQ(str(searchPath("sh", list.c_str())), "./sh");
  EXPECT_EQ(str(searchPath("nothere", list.c_str())), "(none)");
}

TEST_F(SearchPathTest, PermissionsAndFileKinds) {
  const std::string list = abs("a");
  file("a/plain", 0644);
  file("a/prog.gnt", 0);
  file("a/x.int", 0);
  mkdir(abs("a/sub").c_str(), 0755);
  // Not executable: not a program; a .gnt or .int file only has to exist.
  EXPECT_EQ(str(searchPath("plain", list.c_str())), "(none)");
  EXPECT_EQ(str(searchPath("prog.gnt", list.c_str())), abs("a/prog.gnt"));
  EXPECT_EQ(str(searchPath("x.int", list.c_str())), abs("a/x.int"));
  EXPECT_EQ(str(searchPath("sub", list.c_str())), "(none)");
  setExecRequired(0);
  EXPECT_EQ(str(searchPath("plain", list.c_str())), abs("a/plain"));
  // Dropping the execute rule does not make every file acceptable: one with write permission only
  // is still passed over.
  file("a/writeonly", 0200);
  EXPECT_EQ(str(searchPath("writeonly", list.c_str())), "(none)");
}

TEST_F(SearchPathTest, NamesTakenAsTheyAre) {
  file("a/tool", 0600);
  // An absolute name is found when it exists, even without execute permission.
  EXPECT_EQ(str(searchPath(abs("a/tool").c_str(), nullptr)), abs("a/tool"));
  EXPECT_EQ(str(searchPath("./a/tool", nullptr)), "./a/tool");
  EXPECT_EQ(str(searchPath(abs("a").c_str(), nullptr)), "(none)");
  EXPECT_EQ(str(searchPath(abs("a/missing").c_str(), nullptr)), "(none)");
  // 301 characters with the slash; such a name gives no result, even though it is absolute.
  const std::string tooLong = "/" + std::string(300, 'x');
  EXPECT_EQ(str(searchPath(tooLong.c_str(), nullptr)), "(none)");
}

TEST_F(SearchPathTest, ListElements) {
  // An empty element stands for the root directory; a trailing ":" adds nothing.
  setExecRequired(0);
  EXPECT_EQ(str(searchPath("etc/passwd", ":")), "/etc/passwd");
  // The list holds a, then an empty element between the two colons, and that one leads to the root
  // directory.
  EXPECT_EQ(str(searchPath("etc/passwd", (abs("a") + "::").c_str())), "/etc/passwd");
  EXPECT_EQ(str(searchPath("etc/passwd", (abs("a") + ":").c_str())), "(none)");
  setExecRequired(1);

  // A directory too long for the result is skipped, never cut short.
  file("b/prog", 0755);
  const std::string longDir = abs(std::string(250, 'a'));
  const std::string list = longDir + ":" + abs("b");
  EXPECT_EQ(str(searchPath("prog", list.c_str())), abs("b/prog"));
}

TEST_F(SearchPathTest, EnvironmentListsAndStickyBit) {
  file("a/prog", 0755);
  file("b/prog", 01755);
  const char* oldPath = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", abs("b").c_str(), 1);
  unsetenv("ZATPATH");
  EXPECT_EQ(str(searchPath("prog", nullptr)), abs("b/prog"));
  EXPECT_EQ(stickyBit, 1);
  // ZATPATH goes before PATH when both are set. The file in a has no sticky bit, so stickyBit must
  // also fall back to 0.
  setenv("ZATPATH", abs("a").c_str(), 1);
  EXPECT_EQ(str(searchPath("prog", nullptr)), abs("a/prog"));
  EXPECT_EQ(stickyBit, 0);
  unsetenv("ZATPATH");
  setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(SearchPathTest, CacheKeepsTheLastFiveNames) {
  const std::string list = abs("a");
  for (const char* n : {"p0", "p1", "p2", "p3", "p4", "p5"}) file(std::string("a/") + n, 0755);
  EXPECT_EQ(searchPath(nullptr, nullptr), nullptr);  // switches the cache on
  for (const char* n : {"p0", "p1", "p2", "p3", "p4"}) ASSERT_NE(searchPath(n, list.c_str()), nullptr);
  unlink(abs("a/p0").c_str());
  unlink(abs("a/p1").c_str());
  // Cached names are answered without looking at the disk.
  EXPECT_EQ(str(searchPath("p0", list.c_str())), abs("a/p0"));
  // A sixth name pushes out the oldest.
  ASSERT_NE(searchPath("p5", list.c_str()), nullptr);
  EXPECT_EQ(str(searchPath("p0", list.c_str())), "(none)");
  EXPECT_EQ(str(searchPath("p1", list.c_str())), abs("a/p1"));
  searchPath(nullptr, nullptr);  // empties it again
  EXPECT_EQ(str(searchPath("p1", list.c_str())), "(none)");
}

TEST_F(SearchPathTest, Extensions) {
  const std::string list = abs("a");
  file("a/prog.int", 0644);
  file("a/bare", 0755);
  char matched[24] = "unset";
  // Extensions are tried in list order and matched receives the one that fitted. The trailing ":"
  // adds the name without extension as a last try; without it "bare" is not found.
  EXPECT_EQ(str(searchPathExt("prog", list.c_str(), "gnt:int:", matched)), abs("a/prog.int"));
  EXPECT_STREQ(matched, "int");
  EXPECT_EQ(str(searchPathExt("bare", list.c_str(), "gnt:int:", matched)), abs("a/bare"));
  EXPECT_STREQ(matched, "");
  EXPECT_EQ(str(searchPathExt("bare", list.c_str(), "gnt:int", matched)), "(none)");
  EXPECT_EQ(str(searchPathExt("bare", list.c_str(), "", matched)), "(none)");
  EXPECT_EQ(str(searchPathExt("bare", list.c_str(), nullptr)), abs("a/bare"));
  // Only the first 23 characters of the list count.
  EXPECT_EQ(str(searchPathExt("prog", list.c_str(), "aaaaaaaaaa:bbbbbbbbbb:int", matched)), "(none)");
  EXPECT_EQ(str(searchPathExt("prog", list.c_str(), "aaaaaaaaaa:bbbbbbbb:int", matched)), abs("a/prog.int"));
}

}  // namespace

/*
 * Checks a hash whose key is drawn at random for each process, by running this test program again
 * as a child and comparing what two such runs print, and checks that case folding makes equal keys
 * hash alike.
 */
#include "common/keyed_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/case_fold.h"

namespace {

// The hash of "index" as a new run of this program prints it (see below).
std::string hashInAnotherProcess() {
  char self[4096] = {};
  // readlink adds no terminating NUL, so one byte of the zeroed buffer is left over for it.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "";
  const std::string cmd = std::string("ZAT_KEYED_HASH_OF=index '") + self +
                          "' --gtest_filter=KeyedHash.KeyIsDrawnPerProcess 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string found;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr)
    if (std::strncmp(line, "hash ", 5) == 0) found = line + 5;
  pclose(p);
  return found;
}

TEST(KeyedHash, KeyIsDrawnPerProcess) {
  // The child's branch has to come first, or each child would start further children.
  if (const char* asked = std::getenv("ZAT_KEYED_HASH_OF")) {
    std::printf("hash %016llx\n", static_cast<unsigned long long>(keyedHash(asked, std::strlen(asked))));
    // _exit does not flush stdio, so the line would be lost in the pipe without this.
    std::fflush(stdout);
    _exit(0);
  }
  const std::string a = hashInAnotherProcess(), b = hashInAnotherProcess();
  // Sixteen hex digits and the newline kept by fgets make 17. A run that failed gives an empty
  // string and stops here.
  ASSERT_EQ(a.size(), 17u) << a;
  EXPECT_NE(a, b);
}

TEST(KeyedHash, FoldedBytesHashAlike) {
  const CaseFolds& folds = currentCaseFolds();
  const struct {
    const char* a;
    const char* b;
    bool alike;  // under toupper
  } cases[] = {
      {"Field_003", "FIELD_003", true},
      {"customer-name-long", "CUSTOMER-NAME-LONG", true},  // a whole word and a rest
      {"field_003", "field_005", false},
      {"abcdefgh", "abcdefg", false},                      // the length counts
      {"", "", true},
  };
  for (const auto& c : cases) {
    const size_t na = std::strlen(c.a), nb = std::strlen(c.b);
    EXPECT_EQ(keyedHash(c.a, na, folds.upper) == keyedHash(c.b, nb, folds.upper), c.alike) << c.a << " / " << c.b;
    // Without the table the same pairs must hash alike only if their bytes are equal, so Field_003
    // and FIELD_003 differ here.
    EXPECT_EQ(keyedHash(c.a, na) == keyedHash(c.b, nb), std::strcmp(c.a, c.b) == 0) << c.a << " / " << c.b;
  }
  EXPECT_EQ(KeyedHash()("abc"), static_cast<size_t>(keyedHash("abc", 3)));
}

}  // namespace

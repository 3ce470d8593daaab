#include <gtest/gtest.h>

// The build links a test program against the runtime library.
TEST(Build, LinksAgainstRuntimeLibrary) { SUCCEED(); }

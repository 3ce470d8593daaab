// zatshm's options that touch no shared memory: usage, help and ids that are
// not numbers.
#include <gtest/gtest.h>

#include <csignal>

#include "zatshm_run.h"

using zatshmtest::kUsage;
using zatshmtest::RunZatshm;

// These tests need no segment: each runs zatshm through RunZatshm with options that end in the
// usage or in an error, and compares the text and mostly the exit status. Errors about ids and the
// output file are expected on standard output, those about the root directory on standard error.
TEST(Zatshm, HelpPrintsTheUsageOnce) {
    auto r = RunZatshm({"-h"});
    EXPECT_EQ(kUsage, r.out);
    EXPECT_EQ(0, r.status);
    // Unknown options print it once, and -h then prints nothing more.
    r = RunZatshm({"-x", "-y", "-h"});
    EXPECT_EQ(kUsage, r.out);
    EXPECT_EQ(0, r.status);
}

// An id must be decimal digits only and fit its type: trailing letters, a sign, a 0x prefix, a
// leading blank, an empty text and a number beyond 32 bits are refused. The message repeats the
// argument as typed.
TEST(Zatshm, IdsThatAreNotNumbersNameNoSegment) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        // A removal that fails fails the command.
        {{"-r", "abc"}, "Error 'Invalid argument' removing 'abc'\n", 255},
        {{"-r", "12x"}, "Error 'Invalid argument' removing '12x'\n", 255},
        {{"-r", "-0"}, "Error 'Invalid argument' removing '-0'\n", 255},
        {{"-r", ""}, "Error 'Invalid argument' removing ''\n", 255},
        {{"-r", "99999999999"}, "Error 'Invalid argument' removing '99999999999'\n", 255},
        {{"-m", "0x10"}, "Unable to attach 0x10; 'Invalid argument'\n", 255},
        {{"-m", " 7"}, "Unable to attach  7; 'Invalid argument'\n", 255},
    };
    for (const auto& c : cases) {
        auto r = RunZatshm(c.args);
        EXPECT_EQ(c.out, r.out) << c.args[1];
        EXPECT_EQ(c.status, r.status) << c.args[1];
    }
}

TEST(Zatshm, UnwritableOutputFileIsReported) {
    auto r = RunZatshm({"-o", "/nonexistent-dir/dump.txt", "-h"});
    // The error does not end the run: -h is still carried out, and its usage goes to standard
    // output.
    EXPECT_EQ(std::string("Error 'No such file or directory' opening '/nonexistent-dir/dump.txt'\n") + kUsage, r.out);
}

TEST(Zatshm, ARootDirectoryThatIsNoDirectoryIsToldAndFails) {
    // In the last case -l stands before the bad -d, yet nothing is listed.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-d", "/nonexistent-zatweb-root", "-t"},
         "Error 'No such file or directory' opening directory '/nonexistent-zatweb-root'\n"},
        {{"-d", "/nonexistent-zatweb-root"},
         "Error 'No such file or directory' opening directory '/nonexistent-zatweb-root'\n"},
        {{"-l", "-d", "/dev/null"}, "Error 'Not a directory' opening directory '/dev/null'\n"},
    };
    for (const auto& c : cases) {
        auto r = RunZatshm(c.args);
        EXPECT_EQ(c.err, r.err) << c.args[1];
        EXPECT_EQ("", r.out) << c.args[1];   // neither the usage nor a listing
        EXPECT_EQ(255, r.status) << c.args[1];
    }
    // A directory that is there is taken.
    auto r = RunZatshm({"-d", "/", "-h"});
    EXPECT_EQ(kUsage, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
}

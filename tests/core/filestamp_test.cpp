// File stamps tell two versions of a file apart even within one second.
#include "ZwFileStamp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class FileStamp : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zat_stamp_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/zatweb.conf";
    }
    void TearDown() override {
        unlink(m_path.c_str());
        unlink((m_path + ".new").c_str());
        rmdir(m_dir.c_str());
    }
    void Write(const std::string& path, const std::string& text, long nanoseconds) {
        std::ofstream(path) << text;
        struct timespec t[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
    }
    std::string m_dir, m_path;
};

TEST_F(FileStamp, VersionsWithinOneSecondDiffer) {
    EXPECT_TRUE(CZwFileStamp::Of(m_path.c_str()) == CZwFileStamp());   // no file
    Write(m_path, "<ZwConf/>", 100);
    CZwFileStamp first = CZwFileStamp::Of(m_path.c_str());
    EXPECT_EQ(1700000000u, first.Seconds());
    EXPECT_EQ(100u, first.Nanoseconds());
    EXPECT_TRUE(first == CZwFileStamp::Of(m_path.c_str()));

    // Later within the same second.
    Write(m_path, "<ZwConf/>", 200);
    CZwFileStamp later = CZwFileStamp::Of(m_path.c_str());
    EXPECT_TRUE(later != first);
    EXPECT_TRUE(later.IsLaterThan(first));
    EXPECT_FALSE(first.IsLaterThan(later));

    // The same time to the nanosecond: another size, or the same size in a
    // file renamed over it, is still another version (but not a later time).
    Write(m_path, "<ZwConf></ZwConf>", 200);
    CZwFileStamp longer = CZwFileStamp::Of(m_path.c_str());
    EXPECT_TRUE(longer != later);
    EXPECT_FALSE(longer.IsLaterThan(later));
    Write(m_path + ".new", "<ZwConf>  </ZwConf>", 200);
    Write(m_path, "<ZwConf>x</ZwConf>", 200);
    CZwFileStamp before = CZwFileStamp::Of(m_path.c_str());
    ASSERT_EQ(0, rename((m_path + ".new").c_str(), m_path.c_str()));
    Write(m_path, "<ZwConf>y</ZwConf>", 200);   // same size and time again
    EXPECT_TRUE(CZwFileStamp::Of(m_path.c_str()) != before);

    // Seconds decide before nanoseconds.
    EXPECT_TRUE(CZwFileStamp(11, 0).IsLaterThan(CZwFileStamp(10, 999999999)));
    EXPECT_FALSE(CZwFileStamp(10, 5).IsLaterThan(CZwFileStamp(10, 5, 7, 8)));
}

}  // namespace

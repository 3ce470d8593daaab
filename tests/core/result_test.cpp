/*
 * Pins the result codes that the rest of the program shares: the table of names and values, the
 * lookups in both directions, and the exceptions that carry a code.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ZwResult.h"

namespace {

TEST(Result, NamesValuesAndOrder) {
    // The error page's "err." items follow this order exactly.
    const char* expected =
        "ConfigurationChanged 2,Unknown -1,FileNotFound -2,NotImplemented -3,NoMemory -4,"
        "NoResource -5,BadFormat -6,InvalidParam -7,AppGeneric -100,CommTransTerminated 1001,"
        "CommUnexpectedAccept 1002,CommGeneric -1000,CommDisconnected -1001,CommKeepAlive -1002,"
        "CommReadLen -1003,CommBadDtpReply -1004,CommNoHost -1005,CommBadLocapZat -1006,"
        "CommBadLocapZb -1007,CommZatNotActive -1008,CommClosed -1009,"
        "CommScreenFormatNotFound -1010,FormatGeneric -2000,FormatUnknownError -2001,"
        "FormatFileReadError -2002,FormatConversionError -2003,ParserGeneric -3000,"
        "ParserFileNotFound -3001,ParserBadDataRecord -3002,ParserBadMcsData -3003,"
        "ParserInvalidCachePath -3004,ParserInvalidRegularStorePath -3005,"
        "SessTblNoCleanerProcess 4001,SessTblRecordLocked 4002,SessTblIPCError -4000,"
        "SessTblLockError -4001,SessTblLockFileError -4002,SessTblShmAttachError -4003,"
        "SessTblFull -4004,SessTblInvalidSessId -4005,SessTblStopCleanerProcess -4006,"
        "SessTblLatestMcsDataDir -4007,SessTblLatestMcsDataFile -4008,"
        "SessTblInvalidSessGuid -4009,ZatAborted -5001,ZatEof -5002,ZatIo -5003,"
        "ZatSecurity -5004,ZatNotFound -5005,ZatTimeout -5006,ZatNoMem -5007,";
    // The table is flattened into one string in table order, so a renamed, renumbered, moved or
    // added entry fails the single comparison below. A new code needs its place in the expected
    // text and a higher count.
    std::string all, notConstant;
    for (size_t i = 0; i < g_ResultNameCount; ++i) {
        const ResultName& r = g_ResultNames[i];
        all += std::string(r.name) + " " + std::to_string(r.value) + ",";
        if (!r.isConstant)
            notConstant += std::string(r.name) + ",";
    }
    EXPECT_EQ(expected, all);
    EXPECT_EQ(51u, g_ResultNameCount);
    EXPECT_EQ("ConfigurationChanged,SessTblNoCleanerProcess,SessTblStopCleanerProcess,",
              notConstant);
}

TEST(Result, Lookups) {
    EXPECT_STREQ("CommNoHost", ResultName2Text(-1005));
    // Zero has no entry in the table, so callers must be ready for a null name.
    EXPECT_EQ(nullptr, ResultName2Text(0));
    // The sign is part of the code: -1003 is CommReadLen, but 1003 names nothing.
    EXPECT_EQ(nullptr, ResultName2Text(1003));
    Result r;
    ASSERT_TRUE(ResultText2Value("SessTblFull", &r));
    EXPECT_EQ(-4004, r);
    // Names match by exact case, and a null name is an ordinary failed lookup.
    EXPECT_FALSE(ResultText2Value("sesstblfull", &r));
    EXPECT_FALSE(ResultText2Value(nullptr, &r));
}

TEST(Result, Exceptions) {
    // Set before the exception is built, because the constructor is passed only the result code
    // and GetErrno must still give ENOENT.
    errno = ENOENT;
    CZwSessionTableException e(SessTblLockFileError);
    CZwSessionTableException copy(e);
    EXPECT_EQ(-4002, copy.GetResult());
    EXPECT_EQ(ENOENT, copy.GetErrno());
    EXPECT_STREQ("", copy.what());
    try {
        throw copy;
    } catch (const std::runtime_error& caught) {
        // The downcast from the base class is valid only because the object thrown above is known
        // to be a CZwSessionTableException.
        EXPECT_EQ(-4002, static_cast<const CZwSessionTableException&>(caught).GetResult());
    }

    CZwPktException* p = new CZwPktException(CZwPktException::PacketTooShort);
    EXPECT_EQ(CommBadDtpReply, p->ErrorCode2Result());
    delete p;
    CZwDataException d(CZwDataException::ItemNotFound, "mcs.x");
    // Compared with the bare number, so renumbering ItemNotFound fails here.
    EXPECT_EQ(3, d.GetErrorCode());
    EXPECT_EQ("mcs.x", d.GetItemName());
}

}  // namespace

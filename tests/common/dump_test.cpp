// Hex and character dumps, titled dumps in the log, error blocks and the
// console and copy routines.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_test_util.h"

namespace {

using zlog::g;

// Returns the dump as a string and checks that dumpHex reports the number of input bytes, not of
// characters printed. The stream must be closed before buf and size are read, since open_memstream
// sets them on a flush or close; the buffer then belongs to this function.
std::string hexDump(const std::vector<unsigned char>& data, int adrs = 0, const unsigned char* xlate = nullptr) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    EXPECT_EQ(dumpHex(f, data.data(), adrs, static_cast<int>(data.size()), xlate), static_cast<int>(data.size()));
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// Works like hexDump, with the same need to close before reading, but takes a string so that
// control characters can be written as literals.
std::string charDump(const std::string& data) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    dumpChar(f, data.data(), static_cast<int>(data.size()));
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// The eight leading blanks are as wide as the "    1 : " label, so the ruler's digits stand over
// columns 10, 20 and so on of the text.
const char kRuler[] =
    "        ....+....1....+....2....+....3....+....4....+....5....+....6....+....7....+....8\n";

// Takes at most 80 characters; with a longer text the unsigned subtraction would wrap.
std::string pad80(const std::string& s) { return s + std::string(80 - s.size(), ' '); }

// A line holds 24 bytes in six words of four. A short line is padded, which keeps the character
// column in place.
TEST(DumpHex, LineLayout) {
    std::vector<unsigned char> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(hexDump(ten),
              " 000000 : 00010203 04050607 0809                                '..........'\n");
    std::vector<unsigned char> text(30);
    for (int i = 0; i < 30; ++i) text[i] = static_cast<unsigned char>('A' + i % 26);
    // The address argument only shifts the printed labels: the second line is 0x1230 + 24 =
    // 0x1248, while the data is still read from its start.
    EXPECT_EQ(hexDump(text, 0x1230),
              " 001230 : 41424344 45464748 494A4B4C 4D4E4F50 51525354 55565758 'ABCDEFGHIJKLMNOPQRSTUVWX'\n"
              " 001248 : 595A4142 4344                                         'YZABCD'\n");
}

TEST(DumpHex, RunsOfTheLastWordCollapse) {
    std::vector<unsigned char> zeros(100, 0);
    EXPECT_EQ(hexDump(zeros),
              " 000000 : 00000000 00000000 00000000 00000000 00000000 00000000 '........................'\n"
              " 000018 :  thru 000057 same as last word\n"
              " 000058 : 00000000 00000000 00000000                            '............'\n");
    // 39 bytes after the first line: too few to collapse.
    std::vector<unsigned char> short1(63, 0x20);
    EXPECT_EQ(hexDump(short1),
              " 000000 : 20202020 20202020 20202020 20202020 20202020 20202020 '                        '\n"
              " 000018 : 20202020 20202020 20202020 20202020 20202020 20202020 '                        '\n"
              " 000030 : 20202020 20202020 20202020 202020                     '               '\n");
    // Exactly 40: the run collapses, the last 8 bytes keep a line of their own.
    std::vector<unsigned char> exact(64, 0x20);
    EXPECT_EQ(hexDump(exact),
              " 000000 : 20202020 20202020 20202020 20202020 20202020 20202020 '                        '\n"
              " 000018 :  thru 000037 same as last word\n"
              " 000038 : 20202020 20202020                                     '        '\n");
}

// The table affects the character column alone, while the hex column keeps the raw bytes. A byte
// that is still unprintable after translation, such as 0x7F here, shows as a dot.
TEST(DumpHex, TranslationTable) {
    unsigned char table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    table[0xC1] = 'A';
    table[0x81] = 'a';
    EXPECT_EQ(hexDump({0xC1, 0x81, 0x7F}, 0, table),
              " 000000 : C1817F                                                'Aa.'\n");
}

TEST(DumpChar, EscapesPaddingAndRuler) {
    // Tab, backslash, carriage return, newline and form feed become two-column escapes. 0x01 has
    // none and prints as a dot.
    EXPECT_EQ(charDump(std::string("a\tb\\c\r\n\f\x01z", 10)),
              std::string(kRuler) + "    1 : " + pad80("a\\tb\\\\c\\r\\n\\f.z") + " :\n");
    // An escape that does not fit in the last column starts the next line.
    EXPECT_EQ(charDump(std::string(79, 'x') + "\n"),
              std::string(kRuler) + "    1 : " + pad80(std::string(79, 'x')) + " :\n" + "   80 : " + pad80("\\n") +
                  " :\n");
}

TEST(DumpChar, RepeatedLinesCollapse) {
    std::string line;
    for (int i = 0; i < 80; ++i) line += static_cast<char>('0' + i % 10);
    std::string data = line + line + line + line + line + "tail";
    // Four repeats follow the first line, 320 bytes in all, and collapse into one line ending at
    // byte 400. The tail therefore starts at 401.
    EXPECT_EQ(charDump(data), std::string(kRuler) + "    1 : " + line + " :\n" +
                                  "   81 :  thru   400 same as last\n" + "  401 : " + pad80("tail") + " :\n");
    // Two more copies only (160 bytes after the line) are not collapsed.
    EXPECT_EQ(charDump(line + line + line), std::string(kRuler) + "    1 : " + line + " :\n" + "   81 : " + line +
                                                " :\n" + "  161 : " + line + " :\n");
}

// Gives each test an open d.log. If the open fails, the fatal assertion in SetUp keeps the test
// body from running.
class DumpLog : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        ASSERT_NE(logOpen("d.log", 0), nullptr);
    }
};

// A title starting with '#' gets the date and time, and one without it gets 13 blanks of the same
// width. A null title leaves the heading out. Null data still counts as a dump and returns 1, with
// the given length in the heading and a message in place of the bytes.
TEST_F(DumpLog, TitledHexDumps) {
    const unsigned char ten[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(logDumpHex("#Packet", ten, 10), 1);
    EXPECT_EQ(logDumpHex("Plain", ten, 4), 1);
    // Left without a newline on purpose: the dump that follows must end this line before printing
    // its own.
    logPrintf("open line");
    EXPECT_EQ(logDumpHex(nullptr, ten, 2), 1);
    EXPECT_EQ(logDumpHex("#Nothing", nullptr, 5), 1);
    EXPECT_EQ(closeAndRead("d.log"),
              " 05/14 09:05 ---- Packet len=10  ----\n"
              " 000000 : 00010203 04050607 0809                                '..........'\n"
              "\n"
              "             ---- Plain len=4  ----\n"
              " 000000 : 00010203                                              '....'\n"
              "\n"
              "             open line\n"
              " 000000 : 0001                                                  '..'\n"
              "\n"
              " 05/14 09:05 ---- Nothing len=5  ----\n"
              "<NULL> memory address\n");
}

TEST_F(DumpLog, TextAreasBecomeCharacterLines) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += static_cast<char>('a' + i % 26);
    text[300] = '\0';
    logDumpHex("#Mixed", text.data(), 500);
    std::string out = closeAndRead("d.log");
    // The NUL at offset 300 lies in the fourth 80-byte line, which spans 240 to 319. The three
    // lines before it print as characters, and the hex part takes over at 240, shown as 0000F0.
    std::string head = " 05/14 09:05 ---- Mixed len=500  ----\n" + std::string(kRuler) + "    1 : " +
                       text.substr(0, 80) + " :\n" + "   81 : " + text.substr(80, 80) + " :\n" + "  161 : " +
                       text.substr(160, 80) + " :\n" + " 0000F0 : ";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.find(" 000000 :"), std::string::npos);

    // A first non-text byte before 240: all hex from 0.
    resetLog();
    ASSERT_NE(logOpen("d.log", 0), nullptr);
    // Replaces the NUL, so the byte at offset 100 is the one that decides the layout.
    text[300] = 'x';
    text[100] = '\x01';
    logDumpHex("#Early", text.data(), 500);
    out = closeAndRead("d.log");
    EXPECT_EQ(out.find(kRuler), std::string::npos);
    EXPECT_NE(out.find("\n 000000 : 61626364"), std::string::npos);
}

// Three dumps of the same letters show how the layout is chosen: 100 bytes of text print as
// characters, 30 bytes print as hex, and a set start address gives hex even for text.
TEST_F(DumpLog, ShortTextAndStartAddressGiveHex) {
    std::string all(100, 'q');
    logDumpHex("#Text", all.data(), 100);
    logDumpHex("#Short", all.data(), 30);
    logHexAdrs = 0x40;
    logDumpHex("#At", all.data(), 41);
    EXPECT_EQ(logHexAdrs, 0);
    std::string out = closeAndRead("d.log");
    EXPECT_NE(out.find(std::string(kRuler) + "    1 : " + pad80(std::string(80, 'q')) + " :\n   81 : "),
              std::string::npos);
    EXPECT_NE(out.find("Short len=30  ----\n 000000 : 71717171"), std::string::npos);
    EXPECT_NE(out.find("At len=41  ----\n 000040 : 71717171"), std::string::npos);
}

// The option takes effect on a log that is already open. It puts the word EBCDIC into the heading,
// where other hex dumps have just two blanks, and translates the character column: 0xC1 prints as
// A, 0x40 as a blank and 0xF1 as 1. The hex column is unchanged.
TEST_F(DumpLog, EbcdicOptionTranslatesCharacters) {
    logOptions("E");
    const unsigned char abc[] = {0xC1, 0xC2, 0xC3, 0x40, 0xF1};
    logDumpHex("#Screen", abc, 5);
    EXPECT_EQ(closeAndRead("d.log"),
              " 05/14 09:05 ---- Screen len=5 EBCDIC ----\n"
              " 000000 : C1C2C340 F1                                           'ABC 1'\n"
              "\n");
}

TEST_F(DumpLog, CharacterDumpAndCounter) {
    // Read after the log was opened, so the difference measured below comes from this dump alone.
    int64_t before = g.logWriteSinceTell;
    logDumpChar("#Input", "a=1&b=2", 7);
    EXPECT_GE(g.logWriteSinceTell - before, 4 * 7);  // the ring counts four per dumped byte
    std::string out = closeAndRead("d.log");
    EXPECT_EQ(out, " 05/14 09:05 ---- Input len=7 ----\n" + std::string(kRuler) + "    1 : " + pad80("a=1&b=2") +
                       " :\n\n");
}

// With no log open the dump calls return 0 and do not open one, unlike logError, which finds a
// file of its own.
TEST_F(DumpLog, NoLogMeansNoDump) {
    logClose();
    EXPECT_EQ(logDumpHex("#x", "abc", 3), 0);
    EXPECT_EQ(logDumpChar("#x", "abc", 3), 0);
}

// With no log open, logError opens an error file, writes the block and closes it again, so
// logGetFILE is null afterwards. The file is log/ERRORS once a log directory exists, and
// log.ERRORS before that.
TEST_F(LogTest, ErrorBlockWithoutLogGoesToErrorFiles) {
    // No log directory: the fallback name in the working directory.
    EXPECT_EQ(logError("boom %d", 42), 1);
    EXPECT_EQ(logGetFILE(), nullptr);
    EXPECT_EQ(FileText("log.ERRORS"), "\n 05/14 09:05 ERROR Message:\n             boom 42\n");

    ASSERT_EQ(mkdir("log", 0700), 0);
    // Percent signs inside an argument must come out as written, so the finished message may not
    // be used as a format a second time.
    EXPECT_EQ(logError("%s", "100%d and %s stay as written"), 1);
    EXPECT_EQ(logGetFILE(), nullptr);
    EXPECT_EQ(logCtrlFlgs, 0x80);
    EXPECT_EQ(FileText("log/ERRORS"), "\n 05/14 09:05 ERROR Message:\n             100%d and %s stay as written\n");

    // The message is cut to 767 characters. The two searches below fix the limit from both sides:
    // 767 letters and a newline are found, a run of 768 is not.
    std::string big(1000, 'e');
    logError("%s", big.c_str());
    EXPECT_NE(FileText("log/ERRORS").find(std::string(767, 'e') + "\n"), std::string::npos);
    EXPECT_EQ(FileText("log/ERRORS").find(std::string(768, 'e')), std::string::npos);
}

// The options hold for the fallback file too: "h" replaces the date and minutes with a time down
// to hundredths.
TEST_F(LogTest, ErrorBlockWithoutLogKeepsTheTimeOptions) {
    logOptions("h");
    logError("x");
    EXPECT_EQ(FileText("log.ERRORS"), "\n 09:05:07.42 ERROR Message:\n             x\n");
}

// The name given with "o=" takes the place of the default error file. When a log is already open,
// the block goes into that log instead and the log stays open.
TEST_F(LogTest, ErrorBlockUsesOptionNameAndOpenLog) {
    logOptions("o=mine.log");
    logError("first");
    EXPECT_EQ(FileText("mine.log"), "\n 05/14 09:05 ERROR Message:\n             first\n");

    resetLog();
    ASSERT_NE(logOpen("open.log", 0), nullptr);
    logPrintf("#before\n");
    logError("second");
    const unsigned char two[] = {0xAB, 0xCD};
    // Writes its own ERROR DUMP heading, then an ordinary titled dump, then one more newline,
    // which is why the expected text ends with two blank lines.
    logDumpError("#Bytes", two, 2);
    EXPECT_NE(logGetFILE(), nullptr);
    EXPECT_EQ(closeAndRead("open.log"),
              " 05/14 09:05 before\n"
              "\n 05/14 09:05 ERROR Message:\n             second\n"
              "\n 05/14 09:05 ERROR DUMP:\n"
              " 05/14 09:05 ---- Bytes len=2  ----\n"
              " 000000 : ABCD                                                  '..'\n"
              "\n\n");
}

// A console message goes to log/CONSOLE under the given root and must leave the main log as it
// was, so "still main" has to land in main.log. The directories are made first, and a null root
// returns 0.
TEST_F(LogTest, ConsoleMessageAndLogCopy) {
    EXPECT_EQ(logConsole(nullptr, "x"), 0);
    ASSERT_EQ(mkdir("root", 0700), 0);
    ASSERT_EQ(mkdir("root/log", 0700), 0);
    ASSERT_NE(logOpen("main.log", 0), nullptr);
    logPrintf("#main\n");
    EXPECT_EQ(logConsole("root", "disk %s", "full"), 1);
    logPrintf("#still main\n");
    EXPECT_EQ(FileText("root/log/CONSOLE"), "\n 05/14 09:05  *** Zatrun Console Message ***\n             disk full\n");

    EXPECT_EQ(logSaveFile(1, "save"), 1);
    // A first argument of 0 puts the hour and minute into the copy's name, giving
    // main.log.09.05.bak. With 1 the name is just main.log.save.
    EXPECT_EQ(logSaveFile(0, "bak"), 1);
    std::string copy = FileText(dir_ + "/main.log.save");
    EXPECT_EQ(copy, " 05/14 09:05 main\n 05/14 09:05 still main\n\n");
    // Compares the beginning only, so text added to the log between the two saves does not matter.
    EXPECT_EQ(FileText(dir_ + "/main.log.09.05.bak").substr(0, copy.size()), copy);
    EXPECT_EQ(logSaveFile(1, "save"), 1);  // appends
    EXPECT_GT(FileText(dir_ + "/main.log.save").size(), copy.size());
}

}  // namespace

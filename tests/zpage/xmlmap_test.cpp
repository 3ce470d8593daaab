// Record mapping: map files, record to XML/JSON, XML to record, JSON reader, tree writers.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/common/log_test_util.h"
#include "zpage/xmlmap.h"

namespace {

// An order: id (attribute, upper-cased), customer, signed amount, packed
// quantity, binary line count and up to three lines counted by it.
const char kOrderMap[] =
    "* order record\n"
    "0,38,8,0,XB-1.0\n"
    "1,ORDER,,G,0,0,0,38,1, ,0,0,0, ,order\n"
    "2,ORDER-ID,,X,0,0,0,6,1, ,1,0,1, ,id\n"
    "2,CUSTOMER,,X,0,0,6,10,1, ,0,0,0, ,customer\n"
    "2,AMOUNT,-,D,5,2,16,5,1, ,0,0,0, ,amount\n"
    "2,QTY,,P,5,0,21,3,1, ,0,0,0, ,qty\n"
    "2,NLINES,,B,4,0,24,2,1, ,0,0,0, ,nlines\n"
    "2,LINE,,X,0,0,26,4,3, ,0,0,0,nlines,line\n";

// Offsets follow the map: id 0, customer 6, amount 16, quantity 21, line count 24, lines from 26.
// The "u" is 0x75, the digit 5 with a minus sign in its high half, so 12345 with two decimals is
// -123.45. The low half of 0x3f is the sign of the packed number. A third line is present in the
// bytes, but the count of 2 keeps it out of the output.
const unsigned char kOrderRec[38] = {
    'A', 'B', '1', '2', ' ', ' ',                           // id
    'S', 'm', 'i', 't', 'h', ' ', '&', ' ', 'C', 'o',       // customer
    '1', '2', '3', '4', 'u',                                // -123.45
    0x00, 0x12, 0x3f,                                       // 123
    0x00, 0x02,                                             // two lines
    'L', '1', ' ', ' ', 'L', '2', ' ', ' ', 'L', '3', ' ', ' '};

// The caller owns the book and frees it with XmlBookFree. The result is null if the stream cannot
// be opened or the map is not accepted. "T" is the name that log messages about the book show.
XmlBook* bookFrom(const std::string& text) {
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!fp) return nullptr;
    XmlBook* book = XmlBookRead(fp, "T");
    fclose(fp);
    return book;
}

// The parser gets a writable copy that is gone when this returns, so the tree is used without its
// source text. The parse result is not checked, and the caller frees the tree with XmlDestroyIt.
XmlRef treeFrom(const std::string& xml) {
    XmlRef ref = XmlCreate();
    std::string copy = xml;
    XmlParse(ref, nullptr, &copy[0], static_cast<int>(copy.size()), 0);
    return ref;
}

class XmlMapTest : public LogTest {
protected:
    // The base class must be set up first, as it prepares what the log file relies on; the
    // assertion ends a test whose log cannot be opened.
    void SetUp() override {
        LogTest::SetUp();
        ASSERT_NE(logOpen("m.log", 0), nullptr);
    }
    // Flushes before reading, or lines still held in the log's buffer would be missing from the
    // file.
    std::string logText() {
        logForceFlush();
        return FileText("m.log");
    }
};

TEST_F(XmlMapTest, RecordToXmlAndJson) {
    XmlBook* book = bookFrom(kOrderMap);
    ASSERT_NE(book, nullptr);
    // Field indices follow the order of the map lines, from ORDER at 0 to LINE at 6. So LINE is
    // counted by index 5, NLINES, and the id at index 1 is owned by index 0.
    EXPECT_EQ(book->numFields, 7);
    EXPECT_EQ(book->field[6].countInPos, 5);
    EXPECT_EQ(book->field[1].ownerPos, 0);
    char out[1024];
    // A length of -1 takes the record length from the book, here 38. The two null pointers leave
    // out the field control and cursor bytes.
    int n = XmlFromCobol(book, nullptr, kOrderRec, -1, nullptr, nullptr, out, sizeof out, nullptr);
    const char* xml =
        "<order id=\"AB12\">\n"
        "<customer>Smith &amp; Co</customer>\n"
        "<amount>-123.45</amount>\n"
        "<qty>123</qty>\n"
        "<nlines>2</nlines>\n"
        "<line>L1</line>\n"
        "<line>L2</line>\n"
        "</order>\n";
    EXPECT_STREQ(out, xml);
    EXPECT_EQ(n, static_cast<int>(strlen(xml)));

    // LINE can occur three times, so its values go into an array. The "&" needs no escape in JSON
    // and stays plain.
    n = JsonFromCobol(book, nullptr, kOrderRec, -1, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out,
                 "{\n"
                 "\"order\": {\n"
                 " \"id\": \"AB12\",\n"
                 "\"customer\": \"Smith & Co\",\n"
                 "\"amount\": \"-123.45\",\n"
                 "\"qty\": \"123\",\n"
                 "\"nlines\": \"2\",\n"
                 "\"line\": [\"L1\", \"L2\"]\n"
                 "}\n"
                 "}\n");

    // A message header tree goes first.
    XmlRef head = treeFrom("<hdr><op>get</op></hdr>");
    // Sixteen bytes cover id and customer and end right where the amount starts. The header tree
    // is written with CR LF and indentation, the record with bare LF.
    XmlFromCobol(book, &head, kOrderRec, 16, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out,
                 "<hdr>\r\n  <op>get</op>\r\n</hdr>\r\n"
                 "<order id=\"AB12\">\n<customer>Smith &amp; Co</customer>\n</order>\n");
    XmlDestroyIt(&head);
    XmlBookFree(book);
}

TEST_F(XmlMapTest, FccAndCursorBytesAndAShortRecord) {
    XmlBook* book = bookFrom(kOrderMap);
    ASSERT_NE(book, nullptr);
    // Two bytes per field, found by the field's index: index 0 has "..", id has "x1" and customer
    // has "y2". The id is written as an attribute, so its pair does not appear.
    const char fcc[] = "..x1y2z3w4v5u6";
    // One byte per field by the same index, so customer at index 2 gets "b".
    const char crs[] = ".abcdef";
    char out[1024];
    // 20 bytes: the amount (16 to 21) no longer fits, so output stops before it.
    XmlFromCobol(book, nullptr, kOrderRec, 20, fcc, crs, out, sizeof out, nullptr);
    EXPECT_STREQ(out,
                 "<order id=\"AB12\">\n"
                 "<customer fcc=\"y2\" crs=\"b\">Smith &amp; Co</customer>\n"
                 "</order>\n");
    // A JSON string has no place for attributes, so the two values go into a companion member
    // named after the field with _attr added.
    JsonFromCobol(book, nullptr, kOrderRec, 20, fcc, crs, out, sizeof out, nullptr);
    EXPECT_STREQ(out,
                 "{\n"
                 "\"order\": {\n"
                 " \"id\": \"AB12\",\n"
                 "\"customer\": \"Smith & Co\", \"customer_attr\": { \"fcc\": \"y2\", \"crs\": \"b\" }\n"
                 "}\n"
                 "}\n");
    // A buffer too small is filled and ended; the count is what went into it.
    char small[10];
    // Ten bytes hold nine characters and the NUL, and the returned count leaves the NUL out.
    EXPECT_EQ(XmlFromCobol(book, nullptr, kOrderRec, -1, nullptr, nullptr, small, sizeof small, nullptr), 9);
    EXPECT_STREQ(small, "<order id");
    XmlBookFree(book);
}

TEST_F(XmlMapTest, XmlToRecord) {
    XmlBook* book = bookFrom(kOrderMap);
    ASSERT_NE(book, nullptr);
    // The tree mixes the cases on purpose: a lower-case id that the map turns to upper case, a
    // quantity given by a value attribute, no nlines element, and a line inside an unknown
    // element, which must not be stored or counted.
    XmlRef tree = treeFrom(
        "<order id=\"ab12\"><customer>Smith &amp; Co</customer><amount>-123.45</amount>"
        "<qty value=\"123\"/><line>L1</line><unknown><line>no</line></unknown><line>L2</line></order>");
    unsigned char rec[38];
    // Filling with "z" first shows up any byte of the record that the call leaves untouched.
    memset(rec, 'z', sizeof rec);
    EXPECT_TRUE(XmlToCobol(tree, book, rec, sizeof rec));
    unsigned char want[38];
    memcpy(want, kOrderRec, sizeof want);
    memset(want + 34, 0, 4);  // the third line was not sent
    // Bytes 24 and 25 must hold 0 and 2 although the tree has no nlines: the count comes from the
    // two lines stored.
    EXPECT_EQ(0, memcmp(rec, want, sizeof rec));
    EXPECT_EQ(book->reclen, 38u);  // the end of the order group
    XmlDestroyIt(&tree);
    XmlBookFree(book);
}

TEST_F(XmlMapTest, TraceListsEachStoredNode) {
    XmlBook* book = bookFrom(kOrderMap);
    ASSERT_NE(book, nullptr);
    XmlRef tree = treeFrom("<order id=\"ab\"><customer/><qty value=\"5\"/><line>L1</line></order>");
    unsigned char rec[38];
    // The flag word is global, so the bit is set just around the one call and cleared again for
    // the tests that follow.
    logCtrlFlgs |= 0x10;
    XmlToCobol(tree, book, rec, sizeof rec);
    logCtrlFlgs &= ~0x10;
    const std::string log = logText();
    // Locations are in hexadecimal: 00015 is offset 21 for the quantity and 0001A is offset 26 for
    // the first line. The occurrence is counted from zero.
    const char* lines[] = {
        "Field Name ---           Loc T  Occurs    * Data\n",
        "order                  00000 G            | \n",
        "id                     00000 X            | ab\n",
        "customer               00006 X            |  <nul value>\n",
        "qty                    00015 P            | value=5\n",
        "line                   0001A X   0 of 3   | L1\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // The search starts where the previous match began, so the lines must come in this order,
        // though other text may stand between them.
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << log;
        if (found != std::string::npos) at = found;
    }
    XmlDestroyIt(&tree);
    XmlBookFree(book);
}

TEST_F(XmlMapTest, ValuesOfEachTypeBothWays) {
    // The rows pin down how values are fitted. With "~" the sign takes a byte of its own in front,
    // and with "!" one behind. Extra decimals are dropped, not rounded: -1.25 with one decimal is
    // stored as -012. Digits that do not fit are lost on the left, so 12345 in three bytes is 345.
    // Binary -1.01 with two decimals is -101, which ends in 0x9b. Type E is aligned right, and
    // type Z is base64 in the text and raw bytes in the record.
    struct Case {
        const char* fieldLine;   // level,name,sign,type,digits,npl,loc,size,occurs
        const char* in;          // value stored
        const char* bytes;       // the field after storing
        // The length is given apart from the bytes because several rows hold zero bytes, where a C
        // string would end.
        size_t size;
        const char* out;         // the value written back
    } cases[] = {
        {"1,F,-,D,5,2,0,5,1", "-12.5", "0125p", 5, "-12.50"},
        {"1,F,-,D,5,2,0,5,1", "12.5", "01250", 5, "12.50"},
        {"1,F,,D,4,0,0,4,1", "0 42", "0042", 4, "42"},
        {"1,F,~,D,3,1,0,4,1", "-1.25", "-012", 4, "-1.2"},
        {"1,F,!,D,3,0,0,4,1", "7", "007+", 4, "7"},
        {"1,F,,D,3,0,0,3,1", "12345", "345", 3, "345"},
        {"1,F,-,P,5,2,0,3,1", "-1.5", "\x00\x15\x0d", 3, "-1.50"},
        {"1,F,,P,3,0,0,2,1", "", "\x00\x0f", 2, "0"},
        {"1,F,-,B,4,0,0,2,1", "-2", "\xff\xfe", 2, "-2"},
        {"1,F,-,B,9,2,0,8,1", "-1.01", "\xff\xff\xff\xff\xff\xff\xff\x9b", 8, "-1.01"},
        {"1,F,,E,0,0,0,5,1", "  ab", "   ab", 5, "ab"},
        {"1,F,,E,0,0,0,3,1", "abcdef", "def", 3, "def"},
        {"1,F,,X,0,0,0,4,1", "a&lt;b", "a<b ", 4, "a&lt;b"},
        {"1,F,,Z,0,0,0,4,1", "AQID", "\x01\x02\x03\x00", 4, "AQIDAA=="},
        {"1,F,,Z,0,0,0,9,1", "AQIDAAAAAAAAAAAA", "\x01\x02\x03\0\0\0\0\0\0", 9, "AQIDAAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fieldLine) + " <- " + c.in);
        char header[32];
        // The record is made exactly as long as the field, so a store that runs over would leave
        // the record.
        snprintf(header, sizeof header, "0,%zu,1,0,XB-1.0\n", c.size);
        // Completes the shortened row with the remaining columns, the last of which is the tag f.
        XmlBook* book = bookFrom(std::string(header) + c.fieldLine + ", ,0,0,0, ,f\n");
        ASSERT_NE(book, nullptr);
        XmlRef tree = treeFrom(std::string("<f>") + c.in + "</f>");
        unsigned char rec[16];
        memset(rec, 'z', sizeof rec);
        XmlToCobol(tree, book, rec, static_cast<int>(c.size));
        // Both strings are built with an explicit length, so bytes after a zero are compared too.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), c.size), std::string(c.bytes, c.size));
        char out[128];
        // Writes back from the bytes just stored, so the expected text shows what the field kept
        // and not what was sent: "-12.5" returns as "-12.50".
        XmlFromCobol(book, nullptr, rec, static_cast<int>(c.size), nullptr, nullptr, out, sizeof out, nullptr);
        EXPECT_EQ(std::string(out), std::string("<f>") + c.out + "</f>\n");
        XmlDestroyIt(&tree);
        XmlBookFree(book);
    }
}

TEST_F(XmlMapTest, OccurringGroupsAndTheirLimits) {
    // Two items of (code, price) counted in a zoned field; then a trailer.
    XmlBook* book = bookFrom(
        "0,16,5,0,XB-1.0\n"
        "1,CNT,,D,1,0,0,1,1, ,0,0,0, ,cnt\n"
        "1,ITEM,,G,0,0,1,5,2, ,0,0,0,CNT,item\n"
        "2,CODE,,X,0,0,1,2,1, ,0,0,0, ,code\n"
        "2,PRICE,,D,3,0,3,3,1, ,0,0,0, ,price\n"
        "1,TAIL,,X,0,0,11,5,1, ,0,0,0, ,tail\n");
    ASSERT_NE(book, nullptr);
    // The tree has no cnt element and one item more than the two the map allows.
    XmlRef tree = treeFrom(
        "<item><code>A</code><price>5</price></item><item><code>B</code><price>12</price></item>"
        "<item><code>C</code></item><tail>end</tail>");
    unsigned char rec[16];
    XmlToCobol(tree, book, rec, sizeof rec);
    // The record reads as the count 2, then "A " with 005, "B " with 012, and "end" padded to five
    // bytes. The count is raised for stored items, so the refused third one does not make it 3.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 16), "2A 005B 012end  ");
    EXPECT_NE(logText().find("Node item: more than 2 occurrences\n"), std::string::npos);
    char out[512];
    XmlFromCobol(book, nullptr, rec, -1, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out,
                 "<cnt>2</cnt>\n"
                 "<item>\n<code>A</code>\n<price>5</price>\n</item>\n"
                 "<item>\n<code>B</code>\n<price>12</price>\n</item>\n"
                 "<tail>end</tail>\n");
    // Each occurrence of the group becomes an object inside one array, while the fields outside
    // the group stay members of the outer object.
    JsonFromCobol(book, nullptr, rec, -1, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out,
                 "{\n\"cnt\": \"2\",\n"
                 "\"item\": [\n{\"code\": \"A\",\n\"price\": \"5\"},\n"
                 "{\"code\": \"B\",\n\"price\": \"12\"}\n]"
                 ",\n\"tail\": \"end\"\n}\n");
    // The text read back gives the same record: the count it holds is not counted again.
    XmlFromCobol(book, nullptr, rec, -1, nullptr, nullptr, out, sizeof out, nullptr);
    XmlRef back = treeFrom(out);
    unsigned char again[16];
    XmlToCobol(back, book, again, sizeof again);
    // Storing the explicit count and then counting two items as well would give 4 here.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again), 16), "2A 005B 012end  ");
    XmlDestroyIt(&back);
    // A count of zero writes no item; a record shorter than a field is not written past.
    rec[0] = '0';
    // TAIL takes bytes 11 to 15, so a length of 14 leaves it out too and just the count remains.
    XmlFromCobol(book, nullptr, rec, 14, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out, "<cnt>0</cnt>\n");
    unsigned char shortRec[8];
    // The tail starts at offset 11, past the eight bytes given, so it is reported and skipped.
    XmlToCobol(tree, book, shortRec, sizeof shortRec);
    EXPECT_NE(logText().find("Node tail lies beyond the record\n"), std::string::npos);
    XmlDestroyIt(&tree);
    XmlBookFree(book);
}

TEST_F(XmlMapTest, MessagesAfterTheRecordAreListed) {
    // A record of 4 bytes, messages of 6 bytes after it.
    XmlBook* book = bookFrom("0,4,1,0,XB-1.0,6\n1,F,,X,0,0,0,4,1, ,0,0,0, ,f\n");
    ASSERT_NE(book, nullptr);
    // Four bytes of record are followed by three messages of six bytes each, 22 in all. The blank
    // one in the middle must be passed over without ending the list.
    const char rec[] = "abcdE1 x<y      E3    ";  // the second message is blank
    char out[512];
    XmlFromCobol(book, nullptr, rec, 22, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out, "<f>abcd</f>\n<Error_Field_List>\n<Error_Field>E1 x&lt;y</Error_Field>\n"
                      "<Error_Field>E3</Error_Field>\n</Error_Field_List>\n");
    XmlRef tree = XmlCreate();
    char tag[] = "Msg";
    // Names the list after this tag, giving Msg_List in place of the default name.
    tree.root->errTag = tag;
    JsonFromCobol(book, &tree, rec, 22, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_NE(std::string(out).find("{\n\"f\": \"abcd\",\n\"Msg_List\": [\n\"E1 x<y\",\n\"E3\"\n]\n}\n"),
              std::string::npos)
        << out;
    // The tag is an array on the stack, so the pointer is taken out before the tree is destroyed.
    tree.root->errTag = nullptr;
    XmlDestroyIt(&tree);
    // Only blanks after the record, or none: no list.
    XmlFromCobol(book, nullptr, "abcd      ", 10, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out, "<f>abcd</f>\n");
    // With -1 the length is that of the record itself, so the messages behind it are not looked
    // at.
    XmlFromCobol(book, nullptr, rec, -1, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_STREQ(out, "<f>abcd</f>\n");
    XmlBookFree(book);
}

TEST_F(XmlMapTest, DeeplyNestedGroupsAreCutNotFollowed) {
    // 65,000 groups each inside the one before, then a field in the innermost.
    const int kGroups = 65000;
    // TOP stands before the groups and outside them, so its two bytes can be written however the
    // groups are treated.
    std::string map = "0,4," + std::to_string(kGroups + 2) + ",0,XB-1.0\n1,TOP,,X,0,0,0,2,1, ,0,0,0, ,top\n";
    // Level numbers rise by one per line, which puts each group inside the one before it.
    // Following them all with a nested call per group could exhaust the stack.
    for (int i = 0; i < kGroups; ++i) map += std::to_string(i + 1) + ",G" + std::to_string(i) + ",,G,0,0,2,2,1, ,0,0,0, ,g\n";
    map += std::to_string(kGroups + 1) + ",IN,,X,0,0,2,2,1, ,0,0,0, ,in\n";
    XmlBook* book = bookFrom(map);
    ASSERT_NE(book, nullptr);
    char out[64];
    // Both writers have the same signature, so one loop can hold them to the same limit.
    for (auto* write : {XmlFromCobol, JsonFromCobol}) {
        write(book, nullptr, "abcd", 4, nullptr, nullptr, out, sizeof out, nullptr);
        // "ab" is the value of TOP: cutting off the deep groups must not cost the fields around
        // them.
        EXPECT_NE(std::string(out).find("ab"), std::string::npos);
    }
    // G0 is the first level, so G199 is the 200th and G200 the first one left out.
    EXPECT_NE(logText().find("Field G200 nested deeper than 200 levels: left out\n"), std::string::npos);
    XmlBookFree(book);
}

TEST_F(XmlMapTest, LoadingMapFiles) {
    // The files are made relative to the working directory but loaded through ZATROOT, so the test
    // needs dir_ to be that directory.
    ASSERT_EQ(mkdir("zatsoa", 0700), 0);
    FILE* fp = fopen("zatsoa/ORDER.mapxml", "w");
    ASSERT_NE(fp, nullptr);
    fputs(kOrderMap, fp);
    fclose(fp);
    fp = fopen("zatsoa/OLD.mapxml", "w");
    ASSERT_NE(fp, nullptr);
    // A well-formed map that differs in its version mark, so the version is what makes the load
    // fail.
    fputs("0,10,1,0,XB-0.9\n1,A,,X,0,0,0,10,1, ,0,0,0, ,a\n", fp);
    fclose(fp);
    setenv("ZATROOT", dir_.c_str(), 1);

    XmlBook* book = XmlBookLoad("ORDER");
    ASSERT_NE(book, nullptr);
    EXPECT_STREQ(book->name, "ORDER");
    EXPECT_EQ(book->size, 38);
    // This map's header has no sixth value, and errsize is then 28; the test with messages after
    // the record supplies 6 there.
    EXPECT_EQ(book->errsize, 28);
    XmlBookFree(book);

    EXPECT_EQ(XmlBookLoad("OLD"), nullptr);
    EXPECT_EQ(XmlBookLoad("NONE"), nullptr);
    // This path would lead to the file that loaded above, so the null shows that the name itself
    // is refused.
    EXPECT_EQ(XmlBookLoad("../zatsoa/ORDER"), nullptr);
    // The name has 35 characters, over the limit of 32.
    EXPECT_EQ(XmlBookLoad("A_NAME_LONGER_THAN_THIRTY_TWO_CHARS"), nullptr);
    const std::string log = logText();
    EXPECT_NE(log.find("Cobol Copy Book version XB-0.9 but want version XB-1.0\n"), std::string::npos);
    EXPECT_NE(log.find("Rerun  zatcblxml on you COPY book to identify XML tags\n"), std::string::npos);
    EXPECT_NE(log.find("Failed to open " + dir_ + "/zatsoa/NONE.mapxml because 'No such file or directory'\n"),
              std::string::npos);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("ZATROOT");
}

TEST_F(XmlMapTest, JsonReadAndTreeWriters) {
    // Covers input looser than strict JSON: text before the first brace and a name in single
    // quotes. The array must become repeated list elements, since the tree has no array node.
    const std::string json =
        "junk before {\"a\": {\"b\": \"x\\\"y\\u00e9\", 'c': -1.5e3},"
        " \"list\": [1, \"two\", {\"k\": true}], \"t\": \"<&>\"}";
    XmlRef tree = XmlCreate();
    std::string copy = json;
    EXPECT_EQ(JsonParse(tree, nullptr, &copy[0], static_cast<int>(copy.size())), 0);
    char out[1024];
    XmlWrite(tree, nullptr, out, sizeof out);
    EXPECT_STREQ(out,
                 "<a>\r\n"
                 "  <b>x\"y&#233;</b>\r\n"
                 "  <c>-1.5e3</c>\r\n"
                 "</a>\r\n"
                 "<list>1</list>\r\n"
                 "<list>two</list>\r\n"
                 "<list>\r\n"
                 "  <k>true</k>\r\n"
                 "</list>\r\n"
                 "<t>&lt;&amp;&gt;</t>\r\n");
    const int n = JsonWrite(tree, nullptr, out, sizeof out);
    // Types are not kept in the tree, so 1 and true come back as strings. The three list elements
    // in a row are folded into an array again.
    const char* expect =
        "{\r\n"
        "  \"a\": {\r\n"
        "    \"b\": \"x\\\"y\\u00e9\",\r\n"
        "    \"c\": \"-1.5e3\"\r\n"
        "  },\r\n"
        "  \"list\": [\"1\", \"two\", {\r\n"
        "    \"k\": \"true\"\r\n"
        "  }],\r\n"
        "  \"t\": \"<&>\"\r\n"
        "}\r\n";
    EXPECT_STREQ(out, expect);
    EXPECT_EQ(n, static_cast<int>(strlen(expect)));
    XmlDestroyIt(&tree);

    // Errors are logged and reading goes on.
    tree = XmlCreate();
    // Three faults in one object: a name that is not a string, a missing colon and an unknown
    // value. Each costs its own member, and d after them must still be read.
    copy = "{\"a\": 1, 5: 2, \"b\" 3, \"c\": ?, \"d\": \"ok\"}";
    JsonParse(tree, nullptr, &copy[0], static_cast<int>(copy.size()));
    XmlWrite(tree, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "<a>1</a>\r\n<d>ok</d>\r\n");
    const std::string log = logText();
    EXPECT_NE(log.find("ERROR JSON syntax error at : no string near (5: 2, \"b\" 3, \"c\": ?,)\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("ERROR JP parse error near 3, \"c\": ?, \"d\": \"ok\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR what is ?\n"), std::string::npos) << log;
    XmlDestroyIt(&tree);
}

TEST_F(XmlMapTest, XmlWriteKeepsAttributesAndEmptyElements) {
    // The entity is decoded to a plain quote in the tree, so the writer has to escape it again or
    // the attribute would end early.
    XmlRef tree = treeFrom("<p a=\"1&quot;2\"><e/><v x=\"y\">t</v></p>");
    char out[256];
    XmlWrite(tree, nullptr, out, sizeof out);
    EXPECT_STREQ(out,
                 "<p a=\"1&quot;2\">\r\n"
                 "  <e/>\r\n"
                 "  <v x=\"y\">t</v>\r\n"
                 "</p>\r\n");
    XmlDestroyIt(&tree);
}

namespace {

// Reads text with python3's own parsers (json, xml.etree): the parsed value
// in a canonical JSON form (ASCII, "\u00e9" for é), or "ERROR: " and why.
const char kParseScript[] = R"(
import json, sys, xml.etree.ElementTree as ET
kind, path = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
try:
    if kind == 'json':
        value = json.loads(data.decode('utf-8'))
    else:
        def tree(e):
            return [e.tag, e.attrib, (e.text or '').strip(), [tree(c) for c in e]]
        value = tree(ET.fromstring(data))
    print(json.dumps(value))
except Exception as e:
    print('ERROR: %s' % e)
)";

// The script catches parse errors and prints them with status 0, so a rejected text comes back as
// "ERROR: ..." and "python3 failed" means the script itself did not run through. Error output goes
// to the same file, and the final newline is trimmed for comparison.
std::string parsedBy(const std::string& dir, const char* kind, const std::string& text) {
    const std::string script = dir + "/parse.py", in = dir + "/in.txt", out = dir + "/out.txt";
    FILE* fp = fopen(script.c_str(), "w");
    if (!fp) return "no script";
    fputs(kParseScript, fp);
    fclose(fp);
    // Binary mode and a counted write keep the bytes exact, including CR LF and those from 0x80
    // on.
    fp = fopen(in.c_str(), "wb");
    if (!fp) return "no input";
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    // The single quotes allow blanks in the paths, but dir must not contain a single quote.
    const std::string cmd = "python3 '" + script + "' " + kind + " '" + in + "' > '" + out + "' 2>&1";
    if (system(cmd.c_str()) != 0) return "python3 failed";
    std::string got = FileText(out);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
}

}  // namespace

// What the writers give is read by standard parsers as the values the record
// and the tree hold: quotes in FCC and cursor bytes, bytes from 0x80 on
// (ISO-8859-1), a header tree and the record in one JSON text, an element's
// text beside its attributes.
TEST_F(XmlMapTest, OutputsReadByStandardParsers) {
    XmlBook* book = bookFrom(kOrderMap);
    ASSERT_NE(book, nullptr);
    unsigned char rec[38];
    memcpy(rec, kOrderRec, sizeof rec);
    // Exactly the ten bytes of the customer field, without the literal's NUL, which would
    // overwrite the first digit of the amount.
    memcpy(rec + 6, "Jos\xe9 M\xfcll ", 10);
    // The pair at index 2 is an ampersand and a quote, so the customer's attribute needs escaping
    // in both formats.
    const char fcc[] = "\"<x1&\"z3w4v5u6";
    // Seven quotes, one for each field index from 0 to 6.
    const char crs[] = "\"\"\"\"\"\"\"";
    char out[2048];
    XmlFromCobol(book, nullptr, rec, -1, fcc, crs, out, sizeof out, nullptr);
    // The parser lists tag, attributes, trimmed text and children. Both occurrences of line carry
    // the same bytes, because these are looked up by field and not by occurrence.
    EXPECT_EQ(parsedBy(dir_, "xml", out),
              "[\"order\", {\"id\": \"AB12\"}, \"\", ["
              "[\"customer\", {\"fcc\": \"&\\\"\", \"crs\": \"\\\"\"}, \"Jos\\u00e9 M\\u00fcll\", []], "
              "[\"amount\", {\"fcc\": \"z3\", \"crs\": \"\\\"\"}, \"-123.45\", []], "
              "[\"qty\", {\"fcc\": \"w4\", \"crs\": \"\\\"\"}, \"123\", []], "
              "[\"nlines\", {\"fcc\": \"v5\", \"crs\": \"\\\"\"}, \"2\", []], "
              "[\"line\", {\"fcc\": \"u6\", \"crs\": \"\\\"\"}, \"L1\", []], "
              "[\"line\", {\"fcc\": \"u6\", \"crs\": \"\\\"\"}, \"L2\", []]]]")
        << out;

    // A message header tree and the record make one JSON text.
    XmlRef head = treeFrom("<hdr op=\"get\">now</hdr>");
    // With no cursor bytes given, the companion members hold fcc alone. The header's text sits
    // beside an attribute and so goes under "#text".
    JsonFromCobol(book, &head, rec, -1, fcc, nullptr, out, sizeof out, nullptr);
    EXPECT_EQ(parsedBy(dir_, "json", out),
              "{\"hdr\": {\"op\": \"get\", \"#text\": \"now\"}, "
              "\"order\": {\"id\": \"AB12\", \"customer\": \"Jos\\u00e9 M\\u00fcll\", "
              "\"customer_attr\": {\"fcc\": \"&\\\"\"}, \"amount\": \"-123.45\", "
              "\"amount_attr\": {\"fcc\": \"z3\"}, \"qty\": \"123\", \"qty_attr\": {\"fcc\": \"w4\"}, "
              "\"nlines\": \"2\", \"nlines_attr\": {\"fcc\": \"v5\"}, \"line\": [\"L1\", \"L2\"]}}")
        << out;
    XmlDestroyIt(&head);

    // A tree that only names the error tag adds nothing of its own.
    XmlRef tags = XmlCreate();
    char tag[] = "Msg";
    tags.root->errTag = tag;
    // The tree exists but has no elements, so it must not leave an empty member or a stray comma
    // in front of the record.
    JsonFromCobol(book, &tags, rec, 16, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_EQ(parsedBy(dir_, "json", out),
              "{\"order\": {\"id\": \"AB12\", \"customer\": \"Jos\\u00e9 M\\u00fcll\"}}")
        << out;
    XmlFromCobol(book, &tags, rec, 16, nullptr, nullptr, out, sizeof out, nullptr);
    EXPECT_EQ(parsedBy(dir_, "xml", out),
              "[\"order\", {\"id\": \"AB12\"}, \"\", [[\"customer\", {}, \"Jos\\u00e9 M\\u00fcll\", []]]]")
        << out;
    // As in the messages test, the stack array is detached before the tree is destroyed.
    tags.root->errTag = nullptr;
    XmlDestroyIt(&tags);

    // Both texts come back into the record as the bytes it held (but the
    // third line, which the count leaves out).
    unsigned char want[38];
    memcpy(want, rec, sizeof want);
    // The count of 2 keeps the third line out of both texts, so its four bytes come back as zeros.
    memset(want + 34, 0, 4);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "xml");
        (json ? JsonFromCobol : XmlFromCobol)(book, nullptr, rec, -1, nullptr, nullptr, out, sizeof out, nullptr);
        XmlRef back = XmlCreate();
        // The assignment stops at the NUL, so what an earlier, longer output left behind it in the
        // buffer is not parsed.
        std::string copy = out;
        if (json)
            JsonParse(back, nullptr, &copy[0], static_cast<int>(copy.size()));
        else
            XmlParse(back, nullptr, &copy[0], static_cast<int>(copy.size()), 0);
        unsigned char again[38];
        XmlToCobol(back, book, again, sizeof again);
        // All 38 bytes must match, which covers the accented letters and the count: the text holds
        // nlines as 2, and the two lines must not raise it further.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(again), 38), std::string(reinterpret_cast<char*>(want), 38));
        XmlDestroyIt(&back);
    }
    XmlBookFree(book);

    // The tree writers: an element's text stays beside its attributes.
    XmlRef tree = treeFrom("<r><q a=\"1\">text \xe9</q><s b=\"2\">in</s>tail</r>");
    JsonWrite(tree, nullptr, out, sizeof out);
    EXPECT_EQ(parsedBy(dir_, "json", out),
              "{\"r\": {\"q\": {\"a\": \"1\", \"#text\": \"text \\u00e9\"}, "
              "\"s\": {\"b\": \"2\", \"#text\": \"in\"}, \"#text\": \"tail\"}}")
        << out;
    // ElementTree reports as an element's text what stands before its first child, so "tail" has
    // to be written ahead of q and s, although it came after them in the input.
    XmlWrite(tree, nullptr, out, sizeof out);
    EXPECT_EQ(parsedBy(dir_, "xml", out),
              "[\"r\", {}, \"tail\", [[\"q\", {\"a\": \"1\"}, \"text \\u00e9\", []], [\"s\", {\"b\": \"2\"}, \"in\", []]]]")
        << out;
    XmlDestroyIt(&tree);
}

// A count field that the tree does not name counts the occurrences stored
// in digits, never on the cleared record's zero bytes.
TEST_F(XmlMapTest, AbsentCountFieldCountsInDigits) {
    XmlBook* book = bookFrom(
        "0,8,2,0,XB-1.0\n"
        "1,CNT,,D,2,0,0,2,1, ,0,0,0, ,cnt\n"
        "1,LINE,,X,0,0,2,2,3, ,0,0,0,CNT,line\n");
    ASSERT_NE(book, nullptr);
    XmlRef tree = treeFrom("<line>a</line><line>b</line>");
    unsigned char rec[8];
    // CNT is not in the tree, so it starts out cleared and must end up as the characters "02", not
    // as a raw binary 2.
    XmlToCobol(tree, book, rec, sizeof rec);
    // Six bytes cover the count and the two stored lines; the last two belong to the unused third
    // one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 6), "02a b ");
    XmlDestroyIt(&tree);
    // Ten lines carry into the next digit.
    XmlBook* wide = bookFrom("0,24,2,0,XB-1.0\n1,CNT,,D,2,0,0,2,1, ,0,0,0, ,cnt\n1,L,,X,0,0,2,2,11, ,0,0,0,CNT,l\n");
    ASSERT_NE(wide, nullptr);
    std::string ten;
    // The tenth line takes the count from 09 to 10, which changes both digits. The map allows
    // eleven, so none is refused.
    for (int i = 0; i < 10; ++i) ten += "<l>x</l>";
    tree = treeFrom(ten);
    unsigned char big[24];
    XmlToCobol(tree, wide, big, sizeof big);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 2), "10");
    XmlDestroyIt(&tree);
    XmlBookFree(wide);
    XmlBookFree(book);
}

// A map nested past the group limit says so once, however many groups lie
// beyond it.
TEST_F(XmlMapTest, MapNestedTooDeepIsLoggedOnce) {
    std::string map = "0,4,60,0,XB-1.0\n";
    // Sixty groups at levels 1 to 60, all covering the same four bytes.
    for (int i = 0; i < 60; ++i) map += std::to_string(i + 1) + ",G" + std::to_string(i) + ",,G,0,0,0,4,1, ,0,0,0, ,g\n";
    XmlBook* book = bookFrom(map);
    ASSERT_NE(book, nullptr);
    const std::string log = logText();
    // G0 to G19 fill the twenty levels, so G20 is the first one beyond. The book is still
    // returned, as the limit is logged and does not make the load fail.
    EXPECT_NE(log.find("Book T: group G20 nested deeper than 20 levels\n"), std::string::npos) << log;
    // The first and last match fall on the same place when the text occurs once; the check above
    // has shown that it does occur.
    EXPECT_EQ(log.find("nested deeper than 20 levels"), log.rfind("nested deeper than 20 levels")) << log;
    XmlBookFree(book);
}

TEST(XmlMorphName, Table) {
    // Letters become lower case, "_" becomes "x" and "$" becomes "_". The result is cut to eight
    // characters and ends at the first blank or tab, so "AB CD" gives "ab".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"ORDER_ID", "orderxid"}, {"$AMT", "_amt"}, {"LONGERTHAN8", "longerth"},
        {"AB CD", "ab"},          {"A\tB", "a"},    {"", ""},
    };
    for (const auto& c : cases) {
        // Eight characters and the NUL, the longest result there can be.
        char out[9];
        EXPECT_STREQ(XmlMorphName(c.in, out), c.out) << c.in;
        // With a null buffer the result comes from storage that is not the caller's, so it is
        // compared at once and not kept.
        EXPECT_STREQ(XmlMorphName(c.in, nullptr), c.out) << c.in;
    }
}

}  // namespace

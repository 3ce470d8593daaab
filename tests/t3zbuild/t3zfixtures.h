// The definitions kept as files in tests/fixtures/t3z: a small realistic set
// (a menu, a data-entry screen, a result screen) that the simulated session
// server and the demo serve, definitions that exercise every record type and
// stream rule, and hostile ones the reader must refuse.
#ifndef T3Z_FIXTURES_H
#define T3Z_FIXTURES_H

#include "tests/t3zbuild/t3zbuild.h"

namespace t3z {

// Main menu: transaction id, title and date on top, four choices, a
// one-digit selection, the error line and a help block.
inline Bytes Menu01() {
    Header h;
    h.name = "MENU01";
    h.cursorEndRow = 9;
    h.cursorEndColumn = 22;
    h.dataBytes = 1;
    h.errorBytes = 79;
    h.inputCount = 1;
    h.outputCount = 1;
    Stream s;
    s.token(TransactionId, 8).blanks(27).heading("MAIN MENU").blanks(20).token(MonthDayYear, 8).newLine();
    s.repeatChar(40, '=').newLine().newLine();
    s.blanks(10).heading("1  Customer entry").newLine();
    s.blanks(10).heading("2  Customer inquiry").newLine();
    s.blanks(10).heading("3  Order status").newLine();
    s.blanks(10).heading("9  Sign off").newLine().newLine();
    s.blanks(10).heading("Selection:").blanks(1).data(Numeric, 1).newLine();
    s.newLine(13).token(ErrorArea, 79, Attr::Protected(4));
    Help help;
    help.systemId = "SYSHELP";
    help.screenId = "MENU01H";
    help.entries.push_back({9, 22, 1, "SELHELP"});
    help.entries.push_back({2, 50, 1, "NOFIELD"});
    return Definition(h, s, &help);
}

// Customer entry: number, name, city, postal code, credit limit, user and
// terminal, error line.
inline Bytes CustEnt() {
    Header h;
    h.name = "CUSTENT";
    h.cursorEndRow = 3;
    h.cursorEndColumn = 18;
    h.dataBytes = 6 + 30 + 20 + 5 + 7;
    h.errorBytes = 79;
    h.inputCount = 5;
    h.outputCount = 5;
    Stream s;
    s.token(TransactionId, 8).blanks(25).heading("CUSTOMER ENTRY").blanks(17).token(UserId, 8)
        .blanks(2).token(TerminalId, 4).newLine().newLine();
    s.heading("Customer no.").blanks(5).data(ZeroSuppressed, 6).newLine();
    s.heading("Name").blanks(13).data(UpperLower, 30).newLine();
    s.heading("City").blanks(13).data(UpperCase, 20, Attr::Input(), "LONDON").newLine();
    s.heading("Postal code").blanks(6).data(AlphaOnly, 5).newLine();
    s.heading("Credit limit").blanks(5).edited("ZZ,ZZ9.99-", 2, 32, false, 7).newLine();
    s.newLine(15).token(ErrorArea, 79, Attr::Protected(4));
    return Definition(h, s);
}

// Customer result: protected output fields with a two-line list repeated by a
// new-line count, a separator and the transaction's message line.
inline Bytes CustRes() {
    Header h;
    h.name = "CUSTRES";
    h.cursorEndRow = 24;
    h.cursorEndColumn = 1;
    h.dataBytes = 6 + 30 + 3 * (8 + 9);
    h.errorBytes = 79;
    Attr out = Attr::Protected(2);
    Stream s;
    s.token(TransactionId, 8).blanks(25).heading("CUSTOMER DETAILS").blanks(15).token(HourMinute, 5).newLine().newLine();
    s.heading("Customer no.").blanks(5).data(Numeric, 6, out).newLine();
    s.heading("Name").blanks(13).data(UpperLower, 30, out).newLine().newLine();
    s.heading("Order").blanks(5).heading("Amount").newLine();
    s.repeatChar(20, '-').newLine();
    s.data(UpperCase, 8, out).blanks(2).edited("$ZZ,ZZ9.99", 2, 0, true, 7, out).newLine(2);
    s.newLine(12).token(ErrorArea, 79, Attr::Protected(4));
    return Definition(h, s);
}

// Every layout rule: heading, repeat character, blank run, continued length,
// heading spaces, a line repeated by a new-line count, a section duplicate,
// the eight tokens, security, data and numeric kinds and the error area.
inline Bytes Layout() {
    Header h;
    h.name = "LAYOUT";
    h.cursorEndRow = 4;
    h.cursorEndColumn = 3;
    Stream s;
    // Row 1.
    s.raw({0x02, 0x13, 0x07, 'A', 'B'});                   // heading AB, colour 7
    s.raw({0x83, 0x93, 0x02, '*'});                         // *** , colour 2
    s.blanks(5);
    s.continued(10).head(5, Heading, Attr::Protected()).text("CONTINUED-HEAD!");   // 10 + 5 columns
    s.headingSpaces(4);
    s.newLine();
    // Rows 2-4: one line and two copies.
    s.data(UpperCase, 5).heading(":").newLine(2);
    // Row 5: "X" and a blank, then the pair once more.
    s.heading("X").blanks(1).sectionDuplicate(1, 5).newLine();
    // Row 6: the eight tokens (record lengths differ from the tokens').
    s.token(DayMonthYear, 9).token(MonthDayYear, 8).token(YearMonthDay, 8).token(HourMinute, 5);
    s.token(FormatName, 8).token(UserId, 8).token(TerminalId, 4).token(TransactionId, 2).newLine();
    // Row 7: security markers and what follows them.
    s.security(5, false).heading("S5").security(0, true).heading("E0").security(255, false).newLine();
    // Row 8: data kinds.
    s.data(AlphaOnly, 3).blanks(1).data(UpperLower, 4, Attr::Input(), "ab").blanks(1);
    s.data(Numeric, 5).blanks(1).data(ZeroSuppressed, 4).blanks(1);
    s.edited("$ZZ9CR", 1, 64, true, 3).newLine();
    // Row 9: blank-when-blank numeric, protected data, a blinking field and the error area.
    Attr bwb = Attr::Input();
    bwb.bwb = true;
    Attr blink = Attr::Input(5);
    blink.blink = true;
    s.data(Numeric, 3, bwb).blanks(1).data(UpperCase, 2, Attr::Protected(2)).blanks(1).data(UpperCase, 2, blink);
    s.blanks(1).token(ErrorArea, 20);
    return Definition(h, s);
}

// A colour format: palette, coloured fields, upper-case letters by colour
// in a non-colour format are checked elsewhere.
inline Bytes Colours() {
    Header h;
    h.name = "COLOURS";
    h.flags |= 0x20;
    uint8_t fg[16], bg[16];
    for (int i = 0; i < 16; ++i) {
        fg[i] = (uint8_t)(i % 8);
        bg[i] = (uint8_t)(7 - i % 8);
    }
    Stream s;
    s.colours(fg, bg);
    s.heading("RED", Attr::Protected(5)).blanks(1).data(UpperCase, 4, Attr::Input(6)).newLine();
    return Definition(h, s);
}

// An SFS emulation format: definition records, old- and new-style indicators
// (attached to the next field), and the error indicator whose record makes
// the following record drop.
inline Bytes SfsInd() {
    Header h;
    h.name = "SFSIND";
    h.flags2 = 0x20;
    h.rows = 10;
    h.columns = 40;
    h.startRow = 5;
    Stream s;
    s.definition(1, "O").definition(2, "I").definition(3, "*ERR").definition(4, "NDBI").definition(5, "NDIN");
    s.sfsIndicatorOld(7).sfsIndicator(5, 0x80 | 0x08, 3).data(UpperCase, 4);
    s.blanks(1).sfsIndicator(9, 0x10).newLine().data(UpperCase, 2);
    Attr io = Attr::Input();
    io.inputOnly = true;
    s.blanks(1).data(UpperLower, 3, io);
    s.newLine().sfsIndicator('*', 0).heading("DROPPED").heading("KEPT");
    s.newLine().sfsIndicator('*', 0).heading("DROPPED2");
    return Definition(h, s);
}

// A format whose last record is the SFS error indicator.
inline Bytes SfsEnd() {
    Header h;
    h.name = "SFSEND";
    h.flags2 = 0x20;
    Stream s;
    s.definition(3, "#").heading("END").newLine().sfsIndicator(12, 0x40).sfsIndicator('#', 0);
    return Definition(h, s);
}

// Hostile definitions.
inline Bytes Empty() { return Bytes(); }
inline Bytes Short() {
    Header h;
    h.name = "SHORT";
    Bytes b = HeaderBytes(h, 0);
    b.pop_back();
    return b;
}
inline Bytes LoopDup() {
    Header h;
    h.name = "LOOPDUP";
    Stream s;
    s.raw({0x01, 0x15, 0x00, 0x01, 0x15, 0x03});
    return Definition(h, s);
}
inline Bytes Grow() {
    Header h;
    h.name = "GROW";
    Stream s;
    s.raw({0x01, 0x15, 0x00, 0x02, 0x93, 0x03, 0x41, 0x42, 0x00, 0x14, 0x00, 0x01, 0x15, 0x0B});
    return Definition(h, s);
}
inline Bytes BackJump() {
    Header h;
    h.name = "BACKJMP";
    Stream s;
    s.heading("AB").sectionDuplicate(1, 200);
    return Definition(h, s);
}
inline Bytes HelpCount() {
    Header h;
    h.name = "HELPCNT";
    Stream s;
    s.heading("HELP");
    Help help;
    help.count = 5000;
    help.entries.push_back({1, 1, 4, "H1"});
    return Definition(h, s, &help);
}
inline Bytes PastEnd() {
    Header h;
    h.name = "PASTEND";
    Stream s;
    s.heading("ABCDEF");
    h.formatSize = 40;
    return Definition(h, s);
}
inline Bytes Unknown() {
    Header h;
    h.name = "UNKNOWN";
    Stream s;
    s.heading("OK").raw({0x02, 0x05, 0x00});
    return Definition(h, s);
}

inline std::vector<Fixture> StandardFixtures() {
    return {
        {"menu01", Menu01()},   {"custent", CustEnt()}, {"custres", CustRes()},   {"layout", Layout()},
        {"colours", Colours()}, {"sfsind", SfsInd()},   {"sfsend", SfsEnd()},     {"empty", Empty()},
        {"short", Short()},     {"loopdup", LoopDup()}, {"grow", Grow()},         {"backjmp", BackJump()},
        {"helpcnt", HelpCount()}, {"pastend", PastEnd()}, {"unknown", Unknown()},
    };
}

}  // namespace t3z

#endif

// Engine-internal view of the output variable table, for the renderer and the
// expression evaluator.
#ifndef ZPAGE_OUTPUT_H
#define ZPAGE_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ZpageField;
struct ZpageFieldIndex;

// One output variable. name and value point into the table's character area
// and are valid until the next call that adds or changes a variable.
struct ZpageVar {
    char* name;
    char* value;
    uint32_t nameLen;
    uint32_t valueLen;
    uint32_t nameOffset;
    uint32_t valueOffset;
};

constexpr int ZPAGE_NAME_MAX = 79;   // names with their subscripts
constexpr int ZPAGE_MAX_BLOCKS = 128;
// A value holds at most this many bytes: one that would grow longer is cut
// there, with a log line.
constexpr size_t ZPAGE_VALUE_MAX = 65535;
// The variables hold at most this many bytes (names and values of the page's
// variables and the constants, and ZPAGE_VAR_COST for each of them): a
// variable that would need more is not stored, with a log line. What a
// changed value leaves behind is taken back before the area grows, so the
// memory of the variables stays below twice this and a step of growth.
constexpr size_t ZPAGE_AREA_MAX = size_t(16) << 20;
// What a variable counts besides its name and value: its entry in the table
// and in the name index.
constexpr size_t ZPAGE_VAR_COST = 64;
static_assert(2 * ZPAGE_AREA_MAX + (size_t(1) << 20) < (size_t(1) << 32), "offsets into the area are 32-bit");

// Finds a variable, refreshing a matching field of the bound screen record
// first and trying the deepest subscripted form of the name first. Index or -1.
int zpageSearchOutTab(const char* name, size_t len);
ZpageVar* zpageVarAt(int index);
int zpageVarCount();
int zpageConsCount();

// Sets a variable to the n bytes at value (with the block path in force).
int zpageChgVar(const char* name, const char* value, size_t n);

// Appends the n bytes at p to *out as far as *out stays within
// ZPAGE_VALUE_MAX; true when it cut them.
bool zpageAppendValue(std::string* out, const char* p, size_t n);
// Logs that a value was cut at ZPAGE_VALUE_MAX: kind says what made it (a
// "variable", an "expression", a "text"), what is its name or text. While a
// page is sent, only its first cut is logged.
void zpageLogValueCut(const char* kind, const char* what, size_t len);
// The log lines a page tells once, however often it meets their cause.
enum ZpagePageLine { PAGE_LINE_VALUE_CUT, PAGE_LINE_AREA_FULL, PAGE_LINE_NEST_CUT, PAGE_LINE_BLOCK_PATH_CUT,
                     PAGE_LINE_KINDS };
// Whether the line is due: while a page is sent, the first time only;
// outside a page send, every time.
bool zpagePageLineDue(ZpagePageLine line);
// Bytes allocated to the character area.
size_t zpageAreaSize();
// A page's send begins (true) or has ended (false).
void zpagePageSend(bool begins);

// Engine names match when they have the same length and agree ignoring case,
// with "-" and "_" counting as equal.
bool zpageSameName(const char* a, size_t alen, const char* b, size_t blen);

// Repeat-block path: blki levels, level i at iteration blks[i].
extern int32_t zpageBlks[ZPAGE_MAX_BLOCKS];
extern int zpageBlki;

// Set whenever a variable was added or a value was moved to the end of the
// character area (cleared by the caller).
extern bool zpageAddNewDone;
// Set when the table has changed since the renderer last listed it.
extern bool zpageFixupTab;

// Screen-record binding of the page being sent; index, when given, is the
// name index of fields (see zPageFieldIndex).
void zpageBindScreen(const char* data, int length, ZpageField* fields, int count,
                     const ZpageFieldIndex* index = nullptr);
// Starts the send of the bound record: every occurrence cursor back to 0 and
// every non-repeating field's variable set from the record (when the look-ups
// first need it).
void zpageLoadScreenFields();
void zpageUnbindScreen();
int zpageBoundLength();            // -1 when nothing is bound
const ZpageField* zpageCurFld();   // field matched by the last search, or null
// Sets the variable of a non-occurring field from the bound record.
void zpageSetFieldVar(const ZpageField* f);

void zpageSetSidUsed();

// Saved screen record and header bytes for the next send; the caller takes
// ownership (free) of what it gets.
char* zpageTakeMcsData(int* length);
char* zpageTakeHdrData(int* length);

// Lists the variables after the constants in the log (values of the
// session-id variable masked); skipErr leaves out names beginning "err.".
void zpageDumpVars(bool skipErr);

#endif

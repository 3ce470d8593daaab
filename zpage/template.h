// Templates of the page engine: the loaded-template record, its compiled form
// and its field tables.
//
// A template (.htx) is HTML with variable references ("\{name}") and
// directives written as HTML comments. The store (zPageGetFT,
// zPageLoadTemplate) finds and loads a template once, compiles it into a flat
// array of segments and keeps it in memory until the file changes or the byte
// budget evicts it. A field table (.t3i) beside the template maps the screen
// record onto the names the template uses.
//
// Memory: everything a record owns is allocated with malloc and released with
// free (zPageFreeTemplate releases a whole record), apart from the name index
// of its field table, which is released with the tables, and the names of its
// password inputs, released with the segments. Segment and operand texts
// point into the record's text and are never freed on their own.
#ifndef ZPAGE_TEMPLATE_H
#define ZPAGE_TEMPLATE_H

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Compiled expressions
// ---------------------------------------------------------------------------

// Opcode values: operation number * 16 + precedence (smaller binds tighter).
enum : uint16_t {
    OP_ADD = 0x14,
    OP_SUB = 0x24,
    OP_MUL = 0x33,
    OP_DIV = 0x43,
    OP_MOD = 0x53,
    OP_NEG = 0x62,
    OP_AND = 0x77,
    OP_OR = 0x87,
    OP_EQ_NUM = 0x95,
    OP_NE_NUM = 0xA5,
    OP_LT_NUM = 0xB5,
    OP_GT_NUM = 0xC5,
    OP_LE_NUM = 0xD5,
    OP_GE_NUM = 0xE5,
    OP_NOT = 0xF6,
    OP_EQ_STR = 0x105,
    OP_NE_STR = 0x115,
    OP_LT_STR = 0x125,
    OP_GT_STR = 0x135,
    OP_LE_STR = 0x145,
    OP_GE_STR = 0x155,
    OP_CONTAINS = 0x165,
    OP_BEGINS = 0x175,
    OP_LOADVAR = 0x181,
    OP_LOADSTR = 0x191,    // text includes both single quotes
    OP_LOADNUM = 0x1A1,
    OP_STORE = 0x1B8,      // text is the target name
    OP_LPAREN = 0x1C9,     // compile stack only
    OP_RPAREN = 0x1D0,     // never emitted
    OP_EXEC = 0x1E0,       // text is the function name as written, argc its arguments
};

// One instruction of a compiled expression (postfix order).
struct ZpageOp {
    uint16_t op;
    int16_t argc;          // arguments of OP_EXEC, else 0
    const char* opText;    // operand, function or target name; null for operators
    int32_t opTextLen;
};

// Built-in functions known to the expression compiler, in table order; the
// table ends with a row whose name is null. The handlers belong to the
// evaluator, which keeps them in a table of its own in the same order.
struct ZpageFunction {
    const char* name;
    int16_t minArgs;
    int16_t maxArgs;
};
extern const ZpageFunction zpageFunctions[];

// Index of the first row of zpageFunctions whose name begins with the len
// characters at name (ignoring case), or -1.
int zPageFindFunction(const char* name, int len);

// ---------------------------------------------------------------------------
// Segments
// ---------------------------------------------------------------------------

enum : int32_t {
    SEG_VAR = 1,
    SEG_VARCHAR = 2,
    SEG_INT = 3,
    SEG_FLOAT = 4,
    SEG_BOOL = 9,
    SEG_SUBMIT = 10,
    SEG_TEXTAREA = 11,
    SEG_CHECKBOX = 12,
    SEG_RADIO = 13,
    SEG_SELECT = 14,
    SEG_TEXT = 15,
    SEG_SUBSCRIPT = 16,
    SEG_INCLUDE = 17,
    SEG_SET = 18,
    SEG_ECHO = 19,
    SEG_IF = 21,           // 20 to 25: the block family
    SEG_ELIF = 22,
    SEG_ELSE = 23,
    SEG_BEGIN = 24,
    SEG_END = 25,
    SEG_TRANSACTION = 26,
};

// How deep processed includes nest (a deeper one is shown as recursive).
constexpr int ZPAGE_INCLUDE_DEPTH_MAX = 16;
// How deep blocks (#IF and the #BEGIN forms) nest in one template: the
// compiler reports a block opened deeper, and the renderer does not enter it.
constexpr int ZPAGE_MAX_NEST = 127;

// ZpageSegment::flags
enum : uint8_t {
    SF_OUTPUT = 0x01,      // writes a value into the page
    SF_INPUT = 0x02,       // a form input (both bits: INOUT)
    SF_INLINE = 0x04,      // block: inline
    SF_TEXTONLY = 0x08,    // block body holds only text-like segments
    SF_RADIOGROUP = 0x10,
    SF_RADIOSUB = 0x20,
    SF_IMAGE = 0x40,
    SF_COMPUTE = 0x80,     // the value is an expression
};
// ZpageSegment::flags2
enum : uint8_t {
    SF2_UNBOUNDED = 0x01,  // block MAX=*
    SF2_ATTRVALUE = 0x02,  // the output replaces a marked attribute value
    SF2_TID = 0x04,
    SF2_SID = 0x08,
    SF2_HREF = 0x10,
    SF2_PROCESS = 0x80,    // include is rendered as a template
};
// ZpageSegment::flags3
enum : uint8_t {
    SF3_APP = 0x01,        // application field
    SF3_SIZEFIXED = 0x02,
    SF3_BADEXPR = 0x04,    // its expression did not compile
};

// One compiled element of a template.
struct ZpageSegment {
    int32_t type;
    int32_t origType;
    const char* name;      // for Text the text itself
    const char* dflt;
    const char* altName;   // name the field is posted under; equal to name when none
    const char* expr;
    ZpageOp* code;         // owned
    int32_t nameLen;
    int32_t size;
    int32_t elseIndex;     // If/Elif: next Elif or Else of the chain, 0 when none
    int32_t endIndex;      // If/Elif/Else/Begin: the End; End: its If or Begin
    int32_t codeCount;
    uint16_t dfltLen;
    uint16_t exprLen;
    int16_t rows;
    int16_t cols;
    int16_t index;         // 1-based position among same-named fields
    int16_t count;         // same-named fields (0 below 2); blocks: 1, n or -1 for "*"
    uint8_t altNameLen;
    uint8_t nest;          // block nesting depth
    uint8_t flags;
    uint8_t flags2;
    uint8_t flags3;
};

// ---------------------------------------------------------------------------
// Field tables
// ---------------------------------------------------------------------------

// ZpageField::owned
enum : uint8_t {
    FF_OWNNAME = 0x01,
    FF_OWNMASK = 0x02,
    FF_OWNCOBNAME = 0x04,
};

// One field of a field table.
struct ZpageField {
    int32_t kind;          // 1 from a .t3i file, 2 from a substitution list
    char* name;
    int32_t length;        // one occurrence
    uint8_t nameLen;
    uint8_t cobNameLen;
    int16_t occurs;        // 0 when the field does not repeat
    uint16_t cursor;       // the renderer's occurrence cursor
    uint16_t location;     // offset in the screen record
    uint16_t stride;       // length of one occurrence of a repeating field, else 0
    uint8_t decimals;
    uint8_t pad;
    char* mask;            // expanded when it is an edit mask; or null
    char* cobName;         // or null
    uint8_t owned;         // FF_ bits
};

// ---------------------------------------------------------------------------
// Template records
// ---------------------------------------------------------------------------

// ZpageTemplate::flags
enum : uint8_t {
    TF_INUSE = 0x01,       // being rendered
    TF_HUBTX = 0x02,       // toweb/fromweb records or a substitution list
    TF_OWNDATA = 0x08,     // screenData is owned by the record
    TF_OWNFCC = 0x10,      // fccMods is owned by the record
    TF_LASTFORM = 0x20,
};

struct ZpageTemplate {
    ZpageTemplate* next;
    char* path;            // owned: the path the text was read from
    ZpageSegment* segments;  // owned
    int32_t segmentCount;
    char* text;            // owned, NUL-terminated
    int32_t textSize;
    int64_t fileTime;      // file modification time at the last read
    int64_t loadTime;
    int64_t lastCheck;
    int32_t useCount;
    int32_t errorCount;
    int32_t warningCount;
    int32_t mainCount;
    int32_t toWebCount;
    int32_t fromWebCount;
    ZpageField* mainFields;    // owned
    ZpageField* toWebFields;   // owned
    ZpageField* fromWebFields; // owned
    char* fieldStrings;    // owned: strings of the .t3i entries
    char* screenData;      // borrowed per send, or ownData under TF_OWNDATA; never freed itself
    char* fccMods;         // borrowed; freed with the record only under TF_OWNFCC
    char* t3iPath;         // owned, or null
    int32_t mcsSize;
    int32_t dataLength;
    int32_t fccModsSize;
    uint8_t flags;
    uint8_t mcsFiller;
    // Walks in progress over this record's segments (the renderer raises it for
    // the top-level template and every processed include). A record in use is
    // never evicted, released or reloaded in place.
    int32_t inUse;
    // Screen buffer owned by the record (form read-back without a caller
    // buffer); freed with the record. screenData may point at it.
    char* ownData;
    int32_t ownDataSize;
    // Name index of the field table the renderer binds (built on first use,
    // rebuilt when the table changed); owned, released with the field tables.
    struct ZpageFieldIndex* fieldIndex;
    // Names of its password inputs, noted by the compiler; owned, released
    // with the segments.
    struct ZpageSecretNames* secretNames;
};

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

// The record for a template name, loading it when needed; null when none.
// Names that begin with "." or "/" are paths; others are looked up under the
// document root, the built-in template directory and the working directory.
ZpageTemplate* zPageGetFT(const char* name);
// The same for a path (beginning with "." or "/") whose file the caller has
// just examined and found modified at mtime: a loaded copy of that time is
// taken without looking at the file again.
ZpageTemplate* zPageGetCheckedFT(const char* path, int64_t mtime);

// Loads (or confirms) a template. msg receives compile messages (else the log),
// dump the compile dump. tool: template-generator mode. Returns 1 when the
// template is loaded or current, 0 when no file could be opened.
int zPageLoadTemplate(const char* name, FILE* msg, FILE* dump, uint8_t tool);

// Sets the byte budget of template texts and evicts at once; a budget below 32
// empties the store (records in use stay).
void zPageTemplateCache(int32_t budget);

// The document root (DOCUMENT_ROOT, computed once). The argument is unused.
char* zPageDocRoot(int unused);

// Opens path (a buffer of ZPAGE_PATH_MAX bytes); when it does not exist and mode
// begins with "r", falls back to the built-in directory and rewrites path.
// Only regular files are opened.
FILE* zPageOpenTemplate(char* path, const char* mode);

// Message and dump streams handed to the compiler by zPageGetFT.
void zPageLogFiles(FILE* msg, FILE* dump);

// Backslashes to "/" in place.
void fixupPath(char* path);

// The loaded record whose path is exactly path, or null; never loads and never
// looks at the file.
ZpageTemplate* zPageFindLoaded(const char* path);

// 1 when name is one plain file name that may come from outside (a request, a
// cookie, the host): not empty, shorter than ZPAGE_PATH_MAX, no "/", "\\" or
// control byte, not beginning with "."; else 0.
int zPagePlainName(const char* name);

enum { ZPAGE_PATH_MAX = 250 };   // path buffers, terminator included

// ---------------------------------------------------------------------------
// Compiler, field tables, masks
// ---------------------------------------------------------------------------

// Compiles ft->text (segments, field-table sizes); msg receives messages, else
// the log. Counts into errorCount and warningCount. Earlier segments are
// released first.
void zPageCompile(ZpageTemplate* ft, FILE* msg);

// Writes the compile dump of ft.
void zPageDumpTemplate(const ZpageTemplate* ft, FILE* dump);

// Compiles seg->expr into seg->code (appending). lone: the condition rule
// (a lone operand tests for a non-empty value).
void zPageCompileExpr(ZpageTemplate* ft, ZpageSegment* seg, FILE* msg, bool lone);

// Reads the .t3i file at path into ft's field tables. listing: log the tables
// under trace. Returns 1 when read, 0 when the file could not be opened.
int zPageLoadDataDesc(ZpageTemplate* ft, const char* path, int listing);
// As the template generator takes a field table it has read: the toweb record
// stands for the main one, every field occurring at least once.
void zPageToolFieldTable(ZpageTemplate* ft);

// Releases ft's three field tables, their strings and their index.
void zPageFreeFieldTables(ZpageTemplate* ft);

// The name index of table (one of ft's field tables, count entries), built on
// first use and rebuilt when the table changed since.
const ZpageFieldIndex* zPageFieldIndex(ZpageTemplate* ft, const ZpageField* table, int32_t count);

// Releases everything ft holds and ft itself.
void zPageFreeTemplate(ZpageTemplate* ft);

enum { ZPAGE_MASK_MAX = 256 };   // expanded-mask buffer, terminator included

// Expands a display mask into out (outSize bytes, at most ZPAGE_MASK_MAX used):
// upper case, repeats written out, "V" dropped. length and decimals (when not
// null) receive the data length and the decimal places. Returns 1 for an edit
// mask, else 0.
int zPageExpandMask(const char* mask, char* out, int outSize, int* length, int* decimals);

#endif

// Shared pieces of the template compiler, the expression compiler and the
// field-table loader. Not part of the engine's public interface.
#ifndef ZPAGE_COMPILE_INTERNAL_H
#define ZPAGE_COMPILE_INTERNAL_H

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zpage/folded_names.h"
#include "zpage/template.h"

namespace zpage_internal {

// How a compile message is counted.
enum MsgCount { MSG_ERROR, MSG_WARNING, MSG_UNCOUNTED };

// Writes a compile message: to msg when given, every one; otherwise, when
// toLog, to the log with "#" in front, within the bound that a compile keeps
// on each kind of message (zpage/bounded_log.h). Counts it into ft unless
// uncounted.
void compileMessage(ZpageTemplate* ft, FILE* msg, MsgCount count, bool toLog,
                    const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// The template path for messages ("" when the record has none).
const char* msgPath(const ZpageTemplate* ft);

// ASCII comparison of n bytes without regard to case (0 when equal).
int caseCmp(const char* a, const char* b, int n);

// Prefix match without case: the word at p (bounded by end) begins with kw.
bool caseBegins(const char* p, const char* end, const char* kw);

// Makes room for element count of a malloc'd array grown only through here.
bool roomForOneMore(void** array, int32_t count, size_t elemSize);

// Appends an entry to one of ft's field tables; returns it zeroed.
ZpageField* appendField(ZpageField** table, int32_t* count);

// The n bytes at p in lower case (as caseCmp compares them).
std::string foldCase(const char* p, int n);

// The compiler's look-ups in ft's main field table, by name without case.
// The table may grow between look-ups (a substitution list appends to it);
// its entries are never changed or removed while the index lives.
class MainFieldIndex {
public:
    explicit MainFieldIndex(const ZpageTemplate* ft) : ft_(ft) {}
    // The first entry named name[0..len), or null.
    const ZpageField* named(const char* name, int len);
    // The first entry whose name begins with name[0..len), or null.
    const ZpageField* beginning(const char* name, int len);

private:
    void buildPrefixes();

    const ZpageTemplate* ft_;
    struct Named {
        int count = 0;                                       // entries taken in
        FoldedNameMap<int, ByteFold::Lower> first;           // name -> first entry
    } named_;
    struct Prefixes {
        int count = -1;                                 // entries when built
        std::vector<std::pair<std::string, int>> sorted;   // folded names, entry numbers
        std::vector<std::vector<int>> least;            // [k][i]: least entry of sorted[i, i + 2^k)
    } prefixes_;
};

// Where the members of the blocks lie, as a scan forward from every If and
// Begin finds them: the first Elif, Else or End not nested deeper than the
// block is its first member, Elifs and Elses until its End chain on, and its
// End ends it. Sets elseIndex and endIndex of the block family; for every If
// and Begin at i, firstMember[i] and end[i] (-1 when there is none).
void findBlockMembers(std::vector<ZpageSegment>& segs, std::vector<int>& firstMember, std::vector<int>& end);

// One attribute of a directive: a word, and its value when "=" follows.
struct DirAttr {
    const char* name;
    int nameLen;
    const char* value;   // null when the word has no "="
    int valueLen;
    bool quoted;
};

// A forward search for the first position where stops holds (or the end of
// the text). A search that starts inside the stretch the previous one
// crossed has the same answer, so attribute values chained without a stop
// between them (a=x;b=y;...) cost one crossing in all.
class StopSearch {
public:
    StopSearch(const char* end, bool (*stops)(const char* p, const char* end)) : end_(end), stops_(stops) {}
    const char* from(const char* p) {
        if (!crossed_ || p < crossed_ || p > found_) {
            crossed_ = found_ = p;
            while (found_ < end_ && !stops_(found_, end_)) found_++;
        }
        return found_;
    }

private:
    const char* end_;
    bool (*stops_)(const char* p, const char* end);
    const char* crossed_ = nullptr;   // where the last search began
    const char* found_ = nullptr;     // and what it found
};

// The compiler's walk over one template text.
class Scanner {
public:
    Scanner(ZpageTemplate* ft, FILE* msg);
    void run();
    // Block resolution and final checks; stores the segments in the record.
    void finish();

private:

    // Segments and pending text.
    int newSeg(int type, const char* name, int len, int size, bool output);
    void flushText(const char* upto, bool dropBlankAfterBlock);

    // Variable references, also the spec of a ZPAGE attribute (close = '"').
    const char* reference(const char* start, char close, bool zpage);
    void substitution();

    // Directives; false when the comment is not one.
    bool directive();
    bool nextAttr(const char*& q, DirAttr& a, bool colonEnds);
    void deeper(const char* nestMsg, bool lineForm);
    void blockEnd(const char* name, int nameLen, bool endEq);
    void conditional(int type, const char* q);
    void setDirective(const char* q, bool echo);
    void setValue(int seg, const char* val, int len, bool compute);
    void substitutionList(const char* q);
    void beginAttrs(const char* q, int seg, bool bareInlineWarns);
    void nestingError(const char* fmt, bool lineForm);

    // HTML tags and form fields.
    void tagStart();
    void tagEnd();
    bool attribute();
    int sizeAhead();
    int optionTextLength();
    void varInTag(int seg, bool alter, bool zpage);
    void missingName();
    void notePassword();
    void groupFields();
    void countFields(int i);
    void numberGroup(int g);

    // After the scan.
    void removeBlankText();
    void resolve();
    void markRadioGroups(const std::vector<int>& last);

    ZpageTemplate* ft_;
    FILE* msg_;
    const char* text_;
    const char* end_;
    const char* p_;
    const char* pending_;
    int line_ = 1;
    int depth_ = 0;
    std::vector<ZpageSegment> segs_;
    MainFieldIndex mainIndex_;
    // Application fields of one type and name (without case), counted
    // together after the scan.
    struct FieldGroup {
        std::vector<int> members;   // segment indexes, in order
        std::vector<int> laterMax;  // [k]: largest size of members k on before counting
        int counted = 0;            // members counted so far
        int countedMax = 0;         // largest size given to them
        int reach[4] = {0, 0, 0, 0};   // [d]: members a field of directions d counts
        int hubOccurs = 0;          // HubTX: occurs of the first main entry the name begins
    };
    std::vector<FieldGroup> groups_;
    std::vector<int> groupOf_;      // per segment: its group, or -1
    std::vector<int> placeIn_;      // per segment: its position in the group
    char subst_ = 0;

    // HTML tag state (see tagStart for what is reset per tag).
    bool inTag_ = false;
    bool inQuotes_ = false;
    bool tagInput_ = false;
    bool tagSelect_ = false;
    bool tagOption_ = false;
    bool tagImg_ = false;
    bool textarea_ = false;     // from a TEXTAREA start tag to the next tag
    bool textareaSeen_ = false; // a TEXTAREA start tag waits for its end tag
    bool script_ = false;
    int inputType_ = 0;
    bool varSeen_ = false;
    const char* tagStartPos_ = nullptr;
    size_t tagFirstSeg_ = 0;    // first segment made inside the current tag
    const char* tagName_ = nullptr;
    int tagNameLen_ = 0;
    int tagSize_ = 0;
    int tagMaxLength_ = 0;
    int valueLen_ = 0;
    char lastAttr_[48] = {0};
    const char* markStart_ = nullptr;
    const char* markEnd_ = nullptr;
    const char* lastTagEnd_ = nullptr;
    int curSelect_ = -1;
    int selectSize_ = 0;
    const char* taName_ = nullptr;
    int taNameLen_ = 0;
    int taRows_ = 0;
    int taCols_ = 0;
    int taVarSum_ = 0;

    // Look-ahead searches of the tag scan, kept so that none crosses the
    // same text twice over (see formfield.cpp).
    StopSearch valueEnd_;      // a blank or ">"
    StopSearch nameEnd_;       // a double quote, a blank or ">"
    StopSearch blank_;         // a blank
    StopSearch reference_;     // "\{"
    struct SizeAhead {
        const char* from = nullptr;   // a look-ahead began here
        const char* stop = nullptr;   // and stopped here
        int size = 0;                 // with this
    } sizeAhead_[2];                  // by the parity of the double quotes before its start
    const char* quotesTo_ = nullptr;  // double quotes counted up to here
    int quoteParity_ = 0;
    const char* optionFrom_ = nullptr;   // option text counted from here
    const char* optionTo_ = nullptr;     // up to here
    int optionChars_ = 0;                // characters other than blanks in it
};

// Releases ft's segments and their code.
void freeSegments(ZpageTemplate* ft);

// Writes the expression dump of a segment's code (nothing without code).
void dumpCode(const ZpageSegment* seg, FILE* out);

}  // namespace zpage_internal

#endif

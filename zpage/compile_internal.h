// Shared pieces of the template compiler, the expression compiler and the
// field-table loader. Not part of the engine's public interface.
#ifndef ZPAGE_COMPILE_INTERNAL_H
#define ZPAGE_COMPILE_INTERNAL_H

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "zpage/template.h"

namespace zpage_internal {

// How a compile message is counted.
enum MsgCount { MSG_ERROR, MSG_WARNING, MSG_UNCOUNTED };

// Writes a compile message: to msg when given; otherwise, when toLog, to the
// log with "#" in front. Counts it into ft unless uncounted.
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

// Main field-table entry whose name equals name[0..len) without case, or null.
const ZpageField* findMainField(const ZpageTemplate* ft, const char* name, int len);

// One attribute of a directive: a word, and its value when "=" follows.
struct DirAttr {
    const char* name;
    int nameLen;
    const char* value;   // null when the word has no "="
    int valueLen;
    bool quoted;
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
    void varInTag(int seg, bool alter, bool zpage);
    void missingName();
    void notePassword();
    void countFields(int i);

    // After the scan.
    void removeBlankText();
    void resolve();

    ZpageTemplate* ft_;
    FILE* msg_;
    const char* text_;
    const char* end_;
    const char* p_;
    const char* pending_;
    int line_ = 1;
    int depth_ = 0;
    std::vector<ZpageSegment> segs_;
    // Application fields by type and name, built at the first count.
    std::unordered_map<std::string, std::vector<int>> groups_;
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
};

// Releases ft's segments and their code.
void freeSegments(ZpageTemplate* ft);

// Writes the expression dump of a segment's code (nothing without code).
void dumpCode(const ZpageSegment* seg, FILE* out);

}  // namespace zpage_internal

#endif

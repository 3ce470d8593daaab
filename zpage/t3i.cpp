// Field tables (.t3i): an XML file beside a template that maps the screen
// record onto the names the template uses.
//
//   <records>
//     <record type="main">
//       <field name="qty" mask="9(3)" cobname="QTY-IN" occurs="4" pad="1"/>
//     </record>
//   </records>
//
// Fields lie one after the other: each starts where the previous one (with all
// its occurrences and its pad bytes) ended. "toweb" and "fromweb" records hold
// the HubTX exchange's tables; every record restarts the location counter.
//
// A table is a file the operator or the host hands over, and it is loaded
// again by every worker: the loader's complaints about its fields (and the
// XML reader's and the mask expansion's) are logged for the first few of
// each kind in a load, the rest counted in one line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "zpage/bounded_log.h"
#include "zpage/compile_internal.h"
#include "zpage/name_index.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/xml.h"

using namespace zpage_internal;

namespace {

bool tagIs(const xmlNode* n, const char* name) {
    int len = (int)strlen(name);
    return n->tag && (int)strlen(n->tag) == len && caseCmp(n->tag, name, len) == 0;
}

// The attribute's value as a string ("" and false when absent).
bool attr(const xmlNode* n, const char* name, std::string& out) {
    for (const xmlNode* a = n->attr; a; a = a->next)
        if (tagIs(a, name)) {
            out.assign(a->value ? a->value : "", a->value ? a->vallen : 0);
            return true;
        }
    out.clear();
    return false;
}

// A malformed number reads as the digits it begins with.
long leadingNumber(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') i++;
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000000) v = v * 10 + (s[i++] - '0');
    return v;
}

void releaseTable(ZpageField*& table, int32_t& count) {
    for (int i = 0; i < count; i++) {
        ZpageField& f = table[i];
        if (f.owned & FF_OWNNAME) free(f.name);
        if (f.owned & FF_OWNMASK) free(f.mask);
        if (f.owned & FF_OWNCOBNAME) free(f.cobName);
    }
    free(table);
    table = nullptr;
    count = 0;
}

// Copies s into the strings block at *pos; returns its start.
char* stash(char* block, size_t& pos, const std::string& s) {
    char* at = block + pos;
    memcpy(at, s.data(), s.size());
    at[s.size()] = 0;
    pos += s.size() + 1;
    return at;
}

// A field's mask as the loader keeps it: expanded once, in the walk that
// sizes the strings, and used as it is in the walk that builds the tables.
struct ExpandedMask {
    bool present = false;
    bool edit = false;   // an edit mask, kept expanded
    int length = 1, decimals = 0;
    std::string text;
};

ExpandedMask expandMask(const xmlNode* n) {
    ExpandedMask m;
    std::string v;
    if (!attr(n, "mask", v)) return m;
    char expanded[ZPAGE_MASK_MAX];
    m.present = true;
    m.edit = zPageExpandMask(v.c_str(), expanded, sizeof expanded, &m.length, &m.decimals) != 0;
    m.text = m.edit ? std::string(expanded) : v;
    return m;
}

void listTable(const char* title, const ZpageField* t, int n) {
    if (n <= 0) return;
    logPrintf("#%-30s %-10s   Loc  Len  Occ  Adj Pad\n", title, "Mask");
    for (int i = 0; i < n; i++)
        logPrintf("%-30s %-10s %5d %4d %4d %4d %3d\n", t[i].name, t[i].mask ? t[i].mask : "", t[i].location,
                  t[i].length, t[i].occurs, t[i].stride, t[i].pad);
    logPrintf("\n");
}

}  // namespace

void zPageFreeFieldTables(ZpageTemplate* ft) {
    releaseTable(ft->mainFields, ft->mainCount);
    releaseTable(ft->toWebFields, ft->toWebCount);
    releaseTable(ft->fromWebFields, ft->fromWebCount);
    free(ft->fieldStrings);
    ft->fieldStrings = nullptr;
    delete ft->fieldIndex;
    ft->fieldIndex = nullptr;
}

const ZpageFieldIndex* zPageFieldIndex(ZpageTemplate* ft, const ZpageField* table, int32_t count) {
    ZpageFieldIndex* x = ft->fieldIndex;
    if (x && x->table == table && x->count == count) return x;
    if (!x) x = ft->fieldIndex = new ZpageFieldIndex;
    x->table = table;
    x->count = count;
    x->names.Clear();
    x->occurring.clear();
    // Last to first: look-ups then visit same-named fields in table order.
    for (int32_t i = count - 1; i >= 0; i--)
        if (table[i].name) x->names.Add(ZpageNameIndex::KeyOf(table[i].name, strlen(table[i].name)), i);
    for (int32_t i = 0; i < count; i++)
        if (table[i].occurs >= 2) x->occurring.push_back(i);
    return x;
}

int zPageLoadDataDesc(ZpageTemplate* ft, const char* path, int listing) {
    FILE* fp = fopen(path, "r");
    if (!fp) {
        logPrintf("#No t3i file: %s '%s'\n", path, strerror(errno));
        return 0;
    }
    BoundedLog log("field table", kCompileLinesOfAKind);
    zPageFreeFieldTables(ft);
    ft->mcsSize = 0;
    ft->fccModsSize = 0;

    XmlRef ref = XmlCreate();
    char work[4096];
    if (ref.root) XmlParse(ref, fp, work, sizeof work, 0);
    fclose(fp);

    // First walk: room for every string, and each field's mask expanded.
    size_t total = 8;
    std::string v;
    std::vector<ExpandedMask> masks;
    size_t lastLen = 0;
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2)) {
        if (!tagIs(n, "field")) continue;
        if (attr(n, "name", v)) lastLen = v.size();
        total += lastLen + 1;
        if (attr(n, "cobname", v)) total += v.size() + 1;
        masks.push_back(expandMask(n));
        if (masks.back().present) total += masks.back().text.size() + 1;
    }
    ft->fieldStrings = static_cast<char*>(calloc(total, 1));
    size_t pos = 0;

    // Second walk: the tables.
    ZpageField** table = &ft->mainFields;
    int32_t* count = &ft->mainCount;
    long loc = 0, fields = 0;
    std::string lastName;
    bool haveName = false;
    size_t fieldNo = 0;
    for (xmlNode* n = ft->fieldStrings ? XmlWalk(&ref, 1) : nullptr; n; n = XmlWalk(&ref, 2)) {
        if (tagIs(n, "record")) {
            if (!attr(n, "type", v)) continue;
            if (caseCmp(v.c_str(), "toweb", 6) == 0) {
                table = &ft->toWebFields;
                count = &ft->toWebCount;
                ft->flags |= TF_HUBTX;
            } else if (caseCmp(v.c_str(), "fromweb", 8) == 0) {
                table = &ft->fromWebFields;
                count = &ft->fromWebCount;
                ft->flags |= TF_HUBTX;
            } else if (caseCmp(v.c_str(), "main", 5) == 0) {
                table = &ft->mainFields;
                count = &ft->mainCount;
                ft->flags &= (uint8_t)~TF_HUBTX;
            }
            loc = 0;
            fields = 0;
            continue;
        }
        if (!tagIs(n, "field") || fieldNo == masks.size()) continue;
        const ExpandedMask& mask = masks[fieldNo++];

        std::string name;
        if (attr(n, "name", name)) {
            lastName = name;
            haveName = true;
        } else if (haveName) {
            name = lastName;   // a field without a name repeats the one before it
        } else {
            logBounded("Field without name skipped in %s\n", path);
            continue;
        }
        const int length = mask.length, decimals = mask.decimals;
        std::string cob;
        bool hasCob = attr(n, "cobname", cob);
        long occurs = attr(n, "occurs", v) ? leadingNumber(v) : 0;
        long pad = attr(n, "pad", v) ? leadingNumber(v) : 0;
        if (occurs < 2) occurs = 0;
        long span = (occurs ? occurs : 1) * (long)length + pad;
        // The record's offsets are 16-bit: a field that does not fit is refused
        // rather than wrapped onto another field's bytes.
        if (name.size() > 255 || cob.size() > 255 || pad > 255 || occurs > 32767 || length > 65535 ||
            loc > 65535 || loc + span > 65535 || decimals > 255) {
            logBounded("Field %s does not fit the screen record in %s\n", name.c_str(), path);
            continue;
        }
        ZpageField* f = appendField(table, count);
        if (!f) break;
        f->kind = 1;
        f->name = stash(ft->fieldStrings, pos, name);
        f->nameLen = (uint8_t)name.size();
        if (hasCob) {
            f->cobName = stash(ft->fieldStrings, pos, cob);
            f->cobNameLen = (uint8_t)cob.size();
        }
        if (mask.present) f->mask = stash(ft->fieldStrings, pos, mask.text);
        f->length = length;
        f->decimals = (uint8_t)decimals;
        f->pad = (uint8_t)pad;
        f->location = (uint16_t)loc;
        f->occurs = (int16_t)occurs;
        f->stride = (uint16_t)(occurs ? length : 0);
        loc += span;
        fields += occurs ? occurs : 1;
        if (loc > ft->mcsSize) ft->mcsSize = (int32_t)loc;
        if (fields * 2 > ft->fccModsSize) ft->fccModsSize = (int32_t)(fields * 2);
    }
    XmlDestroyIt(&ref);

    if (listing && (logCtrlFlgs & LOG_TRACE)) {
        logPrintf("#Loaded t3i file: %s mcssize=%d, #fccmods=%d\n", zPageRelDir(path), ft->mcsSize,
                  ft->fccModsSize / 2);
        listTable("Send To Web", ft->toWebFields, ft->toWebCount);
        listTable("Read From Web", ft->fromWebFields, ft->fromWebCount);
        listTable("MCS Fields", ft->mainFields, ft->mainCount);
    }
    return 1;
}

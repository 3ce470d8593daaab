// The converted format model: reading a definition into drawable fields,
// help settings, cursor end, bounds and position queries.
#include "KivLYTFormat.h"

#include <algorithm>
#include <map>
#include <memory>

#include "KivLYTFieldMeta.h"
#include "common/log.h"

namespace {

const char* const kSource = "LYTFormat";

BasicSafeString Trimmed(const BasicSafeString& s) {
    const char* blanks = " \t\n\r";
    size_t b = s.find_first_not_of(blanks);
    // Text made only of blanks has no first character to keep, and npos must not enter the length
    // calculation below.
    if (b == std::string::npos)
        return BasicSafeString();
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// The end is exclusive: a field at column 5 with length 3 covers 5 to 7, and one of length 0
// covers nothing.
bool Covers(const CKivLYTDrawableField* f, int row, int column) {
    return f->GetRow() == row && f->GetColumn() <= column && column < f->GetColumn() + f->GetLength();
}

// The field covering the position (the latest in the list), else the nearest
// field starting after it (or, for !after, before it); between fields at the
// same start the latest in the list.
CKivLYTDrawableField* NearestFromPos(const std::vector<CKivLYTDrawableField*>& fields, int row, int column,
                                     bool after) {
    CKivLYTDrawableField* best = nullptr;
    // Going backwards and replacing best only by a strictly closer field keeps the latest of
    // several fields with the same start.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        CKivLYTDrawableField* f = *it;
        if (!f)
            continue;
        if (Covers(f, row, column))
            return f;
        // A field that starts exactly at the position counts as later. It gets this far only if it
        // does not cover the position, that is, if it has no length.
        const bool later = f->GetRow() > row || (f->GetRow() == row && f->GetColumn() >= column);
        if (later != after)
            continue;
        if (!best) {
            best = f;
            continue;
        }
        // Swapping the arguments reverses the order, so one comparison finds the smallest start
        // after the position or the largest before it.
        const bool closer = after ? CKivLYT::CKivLYTFldCompare()(f, best) : CKivLYT::CKivLYTFldCompare()(best, f);
        if (closer)
            best = f;
    }
    return best;
}

// Position lookups over a fixed field list, for the operations that ask many
// questions in a row (cursor end, help entries).  Answers are those of the
// backward walks: among fields covering a position the latest in the list;
// among fields starting at the same position the latest in the list.
class PositionIndex {
public:
    // Groups the fields by row and sorts each row by start column. The cells store list indexes,
    // so the list must not change while the index is in use; null entries are left out but still
    // count in the numbering.
    explicit PositionIndex(const std::vector<CKivLYTDrawableField*>& fields) {
        for (int i = 0; i < (int)fields.size(); ++i)
            if (fields[i])
                m_rows[fields[i]->GetRow()].cells.push_back({fields[i]->GetColumn(), fields[i]->GetLength(), i});
        for (auto& r : m_rows) {
            std::vector<Cell>& c = r.second.cells;
            std::sort(c.begin(), c.end(), [](const Cell& a, const Cell& b) {
                return a.col != b.col ? a.col < b.col : a.len != b.len ? a.len < b.len : a.idx < b.idx;
            });
            // Of cells with the same start and length only the latest matters.
            std::vector<Cell> kept;
            for (size_t k = 0; k < c.size(); ++k)
                if (k + 1 == c.size() || c[k + 1].col != c[k].col || c[k + 1].len != c[k].len)
                    kept.push_back(c[k]);
            c.swap(kept);
            for (const Cell& cell : c)
                r.second.maxLen = std::max(r.second.maxLen, cell.len);
        }
    }

    // List index of the field covering the position, or -1.
    int Covering(int row, int column) const {
        auto r = m_rows.find(row);
        if (r == m_rows.end())
            return -1;
        const std::vector<Cell>& c = r->second.cells;
        // Cells from here on start to the right of the column and cannot cover it, so the search
        // only goes back from this point.
        auto it = std::upper_bound(c.begin(), c.end(), column, [](int col, const Cell& e) { return col < e.col; });
        int best = -1;
        // No cell in the row is longer than maxLen, so one that starts before this limit ends
        // before the column. For column 20 and maxLen 5 the walk stops at the first start below
        // 15.
        const long lowest = (long)column - r->second.maxLen;
        while (it != c.begin()) {
            --it;
            if (it->col < lowest)
                break;
            // The walk goes on after a hit, because the highest list index wins and not the
            // nearest start.
            if (column < (long)it->col + it->len)
                best = std::max(best, it->idx);
        }
        return best;
    }

    // The covering field, else the first start at or after the position.
    int Next(int row, int column) const {
        int hit = Covering(row, column);
        if (hit >= 0)
            return hit;
        for (auto r = m_rows.lower_bound(row); r != m_rows.end(); ++r) {
            const std::vector<Cell>& c = r->second.cells;
            // Only the row asked for is limited by the column; in each later row the search begins
            // at the first cell.
            auto it = c.begin();
            if (r->first == row)
                it = std::lower_bound(c.begin(), c.end(), column, [](const Cell& e, int col) { return e.col < col; });
            if (it == c.end())
                continue;
            // Cells with the same start but different lengths are still separate, so the latest in
            // the list has to be picked among them.
            int best = -1;
            for (auto g = it; g != c.end() && g->col == it->col; ++g)
                best = std::max(best, g->idx);
            return best;
        }
        return -1;
    }

private:
    struct Cell {
        int col;
        int len;
        int idx;
    };
    struct Row {
        std::vector<Cell> cells;
        int maxLen = 0;
    };
    std::map<int, Row> m_rows;
};

// Hops from one protected field to the next until an open one turns up. The index is built once
// for all the hops, and null means that none is left.
CKivLYTDrawableField* NextUnprotected(const std::vector<CKivLYTDrawableField*>& fields, int row, int column) {
    PositionIndex index(fields);
    for (;;) {
        int i = index.Next(row, column);
        if (i < 0)
            return nullptr;
        CKivLYTDrawableField* f = fields[i];
        if (!f->IsProtected())
            return f;
        row = f->GetRow();
        // Continues just behind the protected field: one at column 10 with length 5 leads to
        // column 15. The minimum step of 1 lets a field without length be passed, or the loop
        // would find it again without end.
        column = f->GetColumn() + (f->GetLength() > 0 ? f->GetLength() : 1);
    }
}

}  // namespace

// --- header peeker ---------------------------------------------------------------

CKivLYTFormatHdrPeeker::CKivLYTFormatHdrPeeker(CKivLYTFormat* format) : m_pFormat(format) {
    m_ucFlags[2] = 58;
    m_ucRows = 24;
    m_ucColumns = 80;
    // Looks into the format's field list, so that list has to be constructed by now.
    SetStartRow(1);
    m_ucFlags[0] = FlagAllDataUnprotected | FlagEraseScreen | FlagProceedDataWithTab;
    m_ucIntensity[2] = 2;   // negative
    m_ucIntensity[1] = 2;   // data
    m_ucIntensity[0] = 3;   // heading
    m_ucIntensity[3] = 4;   // error
}

CKivLYTFormatHdrPeeker::CKivLYTFormatHdrPeeker(CBuffer& buf, CKivLYTFormat* format)
    : CKivMcsFormatHdr(buf, 0), m_pFormat(format) {}

// Refuses a start row below the field found, and then leaves the header unchanged. Header rows
// count from 1 and field rows from 0, so a field in row 4 allows start rows up to 5.
bool CKivLYTFormatHdrPeeker::SetStartRow(unsigned char r) {
    CKivLYTDrawableField* f = m_pFormat ? m_pFormat->GetNextFieldFromPos(1, 1) : nullptr;
    if (f && r > f->GetRow() + 1)
        return false;
    m_ucFlags[3] = r;
    return true;
}

// False means that the given column was not used, not that nothing changed: the first unprotected
// field then supplies the column. If there is no such field, the old value stays.
bool CKivLYTFormatHdrPeeker::SetCursorEndColumn(unsigned char c) {
    if (c >= 1 && c <= m_ucColumns) {
        m_ucFlags[5] = c;
        return true;
    }
    CKivLYTDrawableField* f = m_pFormat ? m_pFormat->GetNextUnprotectedFieldFromPos(0, 0) : nullptr;
    if (f)
        m_ucFlags[5] = (unsigned char)(f->GetColumn() + 1);
    return false;
}

bool CKivLYTFormatHdrPeeker::SetCursorEndRow(unsigned char r) {
    // The range is one-based and begins at the start row: start row 3 with 24 rows allows 3 to 26.
    // A row outside it is handled as in SetCursorEndColumn.
    if (r >= GetStartRow() && r <= m_ucRows + GetStartRow() - 1) {
        m_ucFlags[4] = r;
        return true;
    }
    CKivLYTDrawableField* f = m_pFormat ? m_pFormat->GetNextUnprotectedFieldFromPos(0, 0) : nullptr;
    if (f)
        m_ucFlags[4] = (unsigned char)(f->GetRow() + 1);
    return false;
}

// --- colour table -------------------------------------------------------------------

CKivLYTColorTable::CKivLYTColorTable(const CKivMcsDefineColoursField* palette) : CKivLYTDrawableField(nullptr, nullptr) {
    Setup(palette);
}

// Copies the 16 colour pairs only. What the table holds as a drawable field stays its own.
CKivLYTColorTable& CKivLYTColorTable::operator=(const CKivLYTColorTable& o) {
    std::copy(o.m_fg, o.m_fg + 16, m_fg);
    std::copy(o.m_bg, o.m_bg + 16, m_bg);
    return *this;
}

// Without a palette each entry becomes colour 7 on colour 0, which is how ResetDefinitionState
// clears the table.
void CKivLYTColorTable::Setup(const CKivMcsDefineColoursField* palette) {
    for (int i = 0; i < 16; ++i) {
        m_fg[i] = palette ? CKivLYTColor(palette->GetForegroundColour(i)) : CKivLYTColor(7);
        m_bg[i] = palette ? CKivLYTColor(palette->GetBackgroundColour(i)) : CKivLYTColor(0);
    }
}

// Writes three leading bytes and one byte for each of the 16 pairs, which makes the 19 returned.
// Bit 6 is set in each pair, the background fills bits 3 to 5 and the foreground bits 0 to 2:
// foreground 7 on background 1 gives 0x4F.
int CKivLYTColorTable::DoSaveIntoBuffer(CBuffer& buf) {
    buf << (unsigned char)0 << (unsigned char)31 << (unsigned char)0;
    for (int i = 0; i < 16; ++i)
        buf << (unsigned char)(0x40 | (m_bg[i].GetMcsColor() & 7) << 3 | (m_fg[i].GetMcsColor() & 7));
    return 19;
}

// --- construction and reading ------------------------------------------------------------

CKivLYTFormat::CKivLYTFormat() {
    // The header may query this format at once, which works because the members are already
    // constructed when the constructor body runs.
    m_pHdr = new CKivLYTFormatHdrPeeker(this);
    m_pMeta = new CKivLYTDrawableFieldMeta(this);
}

// The delegated constructor has finished before reading starts, so if reading throws, the
// destructor still runs and frees the header, the meta object and the fields read so far.
CKivLYTFormat::CKivLYTFormat(CBuffer& buf) : CKivLYTFormat() { ReadFromBuffer(buf); }

CKivLYTFormat::~CKivLYTFormat() { ClearFormat(); }

// Frees all that the format owns. The pointers are set to null so that a second call does no harm,
// but until a new header is assigned the format has none, which is why the bounds functions test
// for it.
void CKivLYTFormat::ClearFormat() {
    for (CKivLYTDrawableField* f : m_fields)
        delete f;
    m_fields.clear();
    delete m_pHdr;
    m_pHdr = nullptr;
    delete m_pMeta;
    m_pMeta = nullptr;
}

void CKivLYTFormat::ResetDefinitionState() {
    // This state belongs to the class and not to one format, so it has to be reset before each
    // reading or values from the previous definition would carry over.
    CKivLYTDrawableField::ResetReadingState();
    m_sfsErrInd = SFSErrIndData_t();
    m_sfsNonDispInd = SFSNonDispIndData_t();
    m_colorTable.Setup(nullptr);
    m_help = CKivLYTHelp();
}

// Keeps the part before the first white space, so a padded name loses its padding. A name that
// begins with a blank becomes empty.
void CKivLYTFormat::SetFormatName(const BasicSafeString& name) {
    size_t cut = name.find_first_of(" \t\n\r\f\v");
    m_sFormatName = cut == std::string::npos ? name : BasicSafeString(name.substr(0, cut));
}

// Replaces the whole content. The header comes first because its name and the walk over the
// records depend on it, and the cursor end comes last because it needs the complete field list.
void CKivLYTFormat::ReadFromBuffer(CBuffer& buf) {
    ResetDefinitionState();
    ClearFormat();
    try {
        m_pHdr = new CKivLYTFormatHdrPeeker(buf, this);
    } catch (...) {
        // ClearFormat has already removed the old header. A default header and meta object leave
        // the format usable, though empty, after the error is passed on.
        m_pHdr = new CKivLYTFormatHdrPeeker(this);
        m_pMeta = new CKivLYTDrawableFieldMeta(this);
        throw;
    }
    SetFormatName(m_pHdr->GetName());
    m_pMeta = new CKivLYTDrawableFieldMeta(this);

    // Modification levels 0, 1 and 2 select HTML types 0, 10 and 5. For other levels -1 means that
    // each field keeps the type it was created with.
    const int htmlType = m_nFccModsLevel == 0 ? 0 : m_nFccModsLevel == 1 ? 10 : m_nFccModsLevel == 2 ? 5 : -1;
    _tagMCSFIELDINFO state;
    McsStreamWalk::Run(buf, *m_pHdr, state, kSource, __LINE__, [this, htmlType](std::unique_ptr<CKivMcsField>& rec) {
        std::unique_ptr<CKivLYTDrawableField> f(CKivLYTDrawableField::CreateField(rec.get(), this));
        // A record that yields no drawable field is skipped without an error.
        if (!f)
            return;
        if (htmlType >= 0)
            f->SetHtmlType(htmlType);
        // The field is released only after the list has taken it. If push_back throws, the
        // unique_ptr still frees it.
        m_fields.push_back(f.get());
        f.release();
    });

    // Forty bytes are the J and the 39 fixed bytes after it. With fewer left there is simply no
    // help block, which is not an error.
    if (buf.GetLength() >= 40 && McsRead::Byte(buf) == 'J')
        ReadHelpDataFromBuffer(buf);
    ClearDefaultColors();
    // The header counts from 1, the format's positions from 0. The call also ties the cursor to
    // the field that covers it.
    SetCursorEndPos(m_pHdr->GetCursorEndRow() - 1, m_pHdr->GetCursorEndColumn() - 1);
}

// Replaces a colour that merely repeats the field's default by 255, so that it differs from a
// colour set on purpose. Fields with an undefined id are left alone.
void CKivLYTFormat::ClearDefaultColors() {
    // Each id is unique in the list, so the field found by the id of field i
    // is field i itself.
    for (CKivLYTDrawableField* f : m_fields)
        if (!f->GetId().IsUndefined() && f->GetColor() == f->GetDefaultColor())
            f->SetColor(CKivLYTColor(255));
}

// Reads in the order of the bytes, and values that are not needed are read too, to stay in step: 4
// single bytes, 3 of text, two ids of 8, 4 for the rectangle, 3 single bytes, 5 of text and two
// words of 2 make 39.
void CKivLYTFormat::ReadHelpDataFromBuffer(CBuffer& buf) {
    // The "J" is consumed by the caller; 39 fixed bytes follow it.
    McsRead::Need(buf, 39, kSource, __LINE__);
    m_help.SetHelpPresent(1);
    McsRead::Byte(buf);
    m_help.SetSystemHelpFKey(McsRead::Byte(buf));
    m_help.SetScreenHelpFKey(McsRead::Byte(buf));
    m_help.SetFieldHelpFKey(McsRead::Byte(buf));
    McsRead::Text(buf, 3);
    m_help.SetSystemHelpId(Trimmed(McsRead::Text(buf, 8)));
    m_help.SetScreenHelpId(Trimmed(McsRead::Text(buf, 8)));
    CRect rect;
    // The stored edges count from 1; a stored 0 becomes -1.
    rect.top = McsRead::Byte(buf) - 1;
    rect.left = McsRead::Byte(buf) - 1;
    rect.bottom = McsRead::Byte(buf) - 1;
    rect.right = McsRead::Byte(buf) - 1;
    m_help.SetHelpRect(rect);
    McsRead::Byte(buf);
    m_help.SetHelpFrameAttr(McsRead::Byte(buf));
    m_help.SetHelpTextAttr(McsRead::Byte(buf));
    McsRead::Text(buf, 5);
    McsRead::Word(buf);
    const int entries = McsRead::Word(buf);
    // A count that runs past the bytes fails before any entry is applied.
    McsRead::Need(buf, entries * 11, kSource, __LINE__);
    // Built once for all entries, which is possible because the loop changes help ids but not the
    // list or the positions.
    PositionIndex index(m_fields);
    // Each entry takes 11 bytes: row, column, one byte that is not used and an id of 8. An entry
    // whose position no field covers, or whose field has an undefined id, is read and dropped.
    for (int e = 0; e < entries; ++e) {
        int row = McsRead::Byte(buf) - 1;
        int column = McsRead::Byte(buf) - 1;
        McsRead::Byte(buf);
        BasicSafeString id = Trimmed(McsRead::Text(buf, 8));
        int i = index.Covering(row, column);
        if (i >= 0 && !m_fields[i]->GetId().IsUndefined())
            m_fields[i]->SetHelpId(id);
    }
}

// --- bounds and cursor end ------------------------------------------------------------------

int CKivLYTFormat::GetFormatTop() const {
    if (!m_pHdr)
        return 0;
    // The bounds are zero-based and inclusive. SFS emulation fixes them at rows 0 to 23 and a
    // right edge of 79, whatever size the header gives.
    return m_pHdr->GetSFSEmulationFormat() ? 0 : m_pHdr->GetStartRow() - 1;
}

int CKivLYTFormat::GetFormatRight() const {
    if (!m_pHdr)
        return 0;
    return m_pHdr->GetSFSEmulationFormat() ? 79 : m_pHdr->GetColumns() - 1;
}

int CKivLYTFormat::GetFormatBottom() const {
    if (!m_pHdr)
        return 0;
    // Subtracts one for the one-based start row and one for the inclusive end: 20 rows from start
    // row 3 occupy the zero-based rows 2 to 21.
    return m_pHdr->GetSFSEmulationFormat() ? 23 : m_pHdr->GetRows() + m_pHdr->GetStartRow() - 2;
}

int CKivLYTFormat::GetFormatWidth() const {
    int w = m_pHdr ? GetFormatRight() - GetFormatLeft() + 1 : 80;
    // A header whose columns give no positive width falls back to 80, the same value as without a
    // header.
    return w > 0 ? w : 80;
}

// Sets the cursor end in the header and marks the field that holds it. Call it again after a
// change to the list, as InsertField does, so that the mark fits the fields.
void CKivLYTFormat::SetCursorEndPos(int row, int column) {
    if (!m_pHdr)
        return;
    // Both values are dropped together, so a caller's row is not combined with a substitute
    // column. The -1 becomes 0 below, which is outside the one-based range and makes the setters
    // look for the first unprotected field.
    if (row < GetFormatTop() || row > GetFormatBottom() || column < GetFormatLeft() || column > GetFormatRight())
        row = column = -1;
    m_pHdr->SetCursorEndColumn((unsigned char)(column + 1));
    m_pHdr->SetCursorEndRow((unsigned char)(row + 1));
    // The old marks go first, so that at most one field has an offset of 0 or more.
    for (CKivLYTDrawableField* f : m_fields)
        f->SetCursorEndPosOffset(-1);
    // Read back from the header, because the setters may have chosen another position. A cursor in
    // column 13 over a field that starts in column 10 gives offset 3.
    const int r = m_pHdr->GetCursorEndRow() - 1, c = m_pHdr->GetCursorEndColumn() - 1;
    if (CKivLYTDrawableField* f = GetFieldFromPos(r, c))
        f->SetCursorEndPosOffset(c - f->GetColumn());
}

// --- queries ------------------------------------------------------------------------------------

std::set<uint8_t> CKivLYTFormat::GetSFSOutputInds() const {
    std::set<uint8_t> out;
    for (const CKivLYTDrawableField* f : m_fields)
        for (const CKivLYTSFSIndicatorData* d : f->GetSFSIndData())
            out.insert(d->m_ucIndicator);
    return out;
}

int CKivLYTFormat::GetTotalLengthOfDataFields() const {
    int total = 0;
    for (const CKivLYTDrawableField* f : m_fields)
        if (f->IsKindOf(&CKivLYTDataField::classCKivLYTDataField))
            total += f->GetCobolLength();
    return total;
}

CKivLYTDrawableField* CKivLYTFormat::GetNextFieldFromPos(int row, int column) const {
    return NearestFromPos(m_fields, row, column, true);
}

// Searches backwards, so where fields overlap the one added last is found.
CKivLYTDrawableField* CKivLYTFormat::GetFieldFromPos(int row, int column) const {
    for (auto it = m_fields.rbegin(); it != m_fields.rend(); ++it)
        if (*it && Covers(*it, row, column))
            return *it;
    return nullptr;
}

// A default-made id stands for "no field" in the id queries.
static CKivCountId::Id_t IdOf(const CKivLYTDrawableField* f) { return f ? f->GetId() : CKivCountId::Id_t(); }

CKivCountId::Id_t CKivLYTFormat::GetNextFieldIdFromPos(int row, int column) const {
    return IdOf(GetNextFieldFromPos(row, column));
}

CKivCountId::Id_t CKivLYTFormat::GetFieldIdFromPos(int row, int column) const {
    return IdOf(GetFieldFromPos(row, column));
}

// Each call builds a new position index, so the cost grows with the whole list even if the first
// field fits.
CKivLYTDrawableField* CKivLYTFormat::GetNextUnprotectedFieldFromPos(int row, int column) const {
    return NextUnprotected(m_fields, row, column);
}

CKivLYTDrawableField* CKivLYTFormat::GetField(CKivCountId::Id_t id) const {
    for (CKivLYTDrawableField* f : m_fields)
        if (f && f->GetId() == id)
            return f;
    return nullptr;
}

CKivCountId::Id_t CKivLYTFormat::GetFieldIdByIdx(int i) const { return IdOf(GetFieldByIdx(i)); }

// --- format designer ---------------------------------------------------------------------------

int CKivLYTFormat::GetFieldIdx(CKivCountId::Id_t id) const {
    for (int i = 0; i < GetFieldCount(); ++i)
        if (m_fields[i] && m_fields[i]->GetId() == id)
            return i;
    return -1;
}

// Compares pointers only and does not read through f. GetFieldId depends on this and asks for the
// id only after the pointer has been found in the list.
bool CKivLYTFormat::IsMyField(const CKivLYTDrawableField* f) const {
    return std::find(m_fields.begin(), m_fields.end(), f) != m_fields.end();
}

// A field that covers the position is returned as well; otherwise only fields that start strictly
// before it count.
CKivLYTDrawableField* CKivLYTFormat::GetPrevFieldFromPos(int row, int column) const {
    return NearestFromPos(m_fields, row, column, false);
}

CKivCountId::Id_t CKivLYTFormat::GetPrevFieldIdFromPos(int row, int column) const {
    return IdOf(GetPrevFieldFromPos(row, column));
}

// Compares the start only, so a field without length is found here although it covers no position.
CKivCountId::Id_t CKivLYTFormat::GetFieldIdFromExactPos(int row, int column) const {
    for (auto it = m_fields.rbegin(); it != m_fields.rend(); ++it)
        if (*it && (*it)->GetRow() == row && (*it)->GetColumn() == column)
            return (*it)->GetId();
    return CKivCountId::Id_t();
}

CKivCountId::Id_t CKivLYTFormat::GetFieldId(const CKivLYTDrawableField* f) const {
    return IsMyField(f) ? IdOf(f) : CKivCountId::Id_t();
}

int CKivLYTFormat::GetFieldLength(CKivCountId::Id_t id) const {
    CKivLYTDrawableField* f = GetField(id);
    return f ? f->GetLength() : -1;
}

int CKivLYTFormat::GetFieldColumn(CKivCountId::Id_t id) const {
    CKivLYTDrawableField* f = GetField(id);
    return f ? f->GetColumn() : -1;
}

int CKivLYTFormat::GetFieldRow(CKivCountId::Id_t id) const {
    CKivLYTDrawableField* f = GetField(id);
    return f ? f->GetRow() : -1;
}

// The edges are inclusive: a field at column 5 with length 3 has right edge 7. CRect's own Width()
// and Height() are therefore one less than the number of cells. Without fields all four edges are
// -1.
CRect CKivLYTFormat::GetCharCellBoundRect() const {
    CRect r(-1, -1, -1, -1);
    bool first = true;
    for (const CKivLYTDrawableField* f : m_fields) {
        if (!f)
            continue;
        long last = (long)f->GetColumn() + f->GetLength() - 1;
        // The first field has to replace the -1 values outright, since min would keep them as left
        // and top.
        if (first) {
            r = CRect(f->GetColumn(), f->GetRow(), last, f->GetRow());
            first = false;
            continue;
        }
        r.left = std::min<long>(r.left, f->GetColumn());
        r.top = std::min<long>(r.top, f->GetRow());
        r.right = std::max(r.right, last);
        r.bottom = std::max<long>(r.bottom, f->GetRow());
    }
    return r;
}

// An empty list gives true, as does a list with protected fields only.
bool CKivLYTFormat::IsAllUnprotectedWithTab() const {
    for (const CKivLYTDrawableField* f : m_fields)
        if (f && !f->IsProtected() && !f->IsTabStop())
            return false;
    return true;
}

bool CKivLYTFormat::IsAllDataUnprotected() const {
    for (const CKivLYTDrawableField* f : m_fields)
        if (f && f->IsKindOf(&CKivLYTDataField::classCKivLYTDataField) && f->IsProtected())
            return false;
    return true;
}

CPoint CKivLYTFormat::GetFirstUnprotectedPos() const {
    const bool allData = m_pHdr && m_pHdr->GetAllDataUnprotected();
    const CKivLYTDrawableField* best = nullptr;
    for (const CKivLYTDrawableField* f : m_fields) {
        if (!f)
            continue;
        // With the header flag set, a data field counts as open even if it is protected itself.
        // GetNextUnprotectedFieldFromPos does not look at that flag.
        bool open = !f->IsProtected() || (allData && f->IsKindOf(&CKivLYTDataField::classCKivLYTDataField));
        if (open && (!best || CKivLYT::CKivLYTFldCompare()(f, best)))
            best = f;
    }
    // CPoint takes x first, so the column comes before the row.
    return best ? CPoint(best->GetColumn(), best->GetRow()) : CPoint(-1, -1);
}

// Finds fields that touch the rectangle, whose edges are inclusive. With left edge 10, a field at
// column 5 with length 6 ends in column 10 and is taken; with length 5 it is not. The set is added
// to and not cleared.
void CKivLYTFormat::GetFieldsInRectangle(const CRect& r, CKivLYT::SetOfPointers_t& out) const {
    for (CKivLYTDrawableField* f : m_fields) {
        if (!f || f->GetRow() < r.top || f->GetRow() > r.bottom)
            continue;
        long last = (long)f->GetColumn() + f->GetLength() - 1;
        if (f->GetColumn() <= r.right && last >= r.left)
            out.Insert(f);
    }
}

void CKivLYTFormat::GetSetOfIdsFromSetOfPtrs(const CKivLYT::SetOfPointers_t& in, CKivLYT::SetOfIds_t& out) const {
    for (auto p = in.GetStartPos(); !in.IsPosAtEnd(p); in.GetNextPos(p))
        out.Insert(in.GetAtPos(p)->GetId());
}

// Ids without a field in this format are left out, so the result can be smaller than the input.
void CKivLYTFormat::GetSetOfPtrsFromSetOfIds(const CKivLYT::SetOfIds_t& in, CKivLYT::SetOfPointers_t& out) const {
    for (auto p = in.GetStartPos(); !in.IsPosAtEnd(p); in.GetNextPos(p))
        if (CKivLYTDrawableField* f = GetField(in.GetAtPos(p)))
            out.Insert(f);
}

// Detaches the field without deleting it, so the caller owns it from here on. The field keeps its
// format pointer and cursor offset, which InsertField uses when it is put back. Later indexes move
// down by one.
CKivLYTDrawableField* CKivLYTFormat::RemoveFieldByIdx(int i) {
    if (i < 0 || i >= GetFieldCount())
        return nullptr;
    CKivLYTDrawableField* f = m_fields[i];
    m_fields.erase(m_fields.begin() + i);
    return f;
}

// An unknown id gives index -1, which RemoveFieldByIdx answers with null.
CKivLYTDrawableField* CKivLYTFormat::RemoveField(CKivCountId::Id_t id) { return RemoveFieldByIdx(GetFieldIdx(id)); }

// The fields are only detached. The set still holds their pointers, through which the caller can
// insert them again or delete them.
void CKivLYTFormat::RemoveFields(const CKivLYT::SetOfPointers_t& set) {
    for (auto p = set.GetStartPos(); !set.IsPosAtEnd(p); set.GetNextPos(p))
        RemoveField(set.GetAtPos(p)->GetId());
}

void CKivLYTFormat::RemoveFields(const CKivLYT::SetOfIds_t& set) {
    for (auto p = set.GetStartPos(); !set.IsPosAtEnd(p); set.GetNextPos(p))
        RemoveField(set.GetAtPos(p));
}

// The format takes ownership and deletes the field in ClearFormat, so the field must not be in the
// list already. An id that is in use is replaced by a new one, because lookups by id stop at the
// first match.
void CKivLYTFormat::InsertField(CKivLYTDrawableField* f) {
    if (!f)
        return;
    if (GetField(f->GetId()))
        f->GenerateNewId();
    // Has to be read before SetFormat below, which makes the answer true for each field.
    const bool wasMine = f->GetFormat() == this;
    m_fields.push_back(f);
    if (m_pHdr) {
        int r = m_pHdr->GetCursorEndRow() - 1, c = m_pHdr->GetCursorEndColumn() - 1;
        // A field that returns to this format brings its cursor end back: row 4, column 10 and
        // offset 3 give position (4, 13). For a field from elsewhere the offset is ignored and the
        // header's position stays.
        if (wasMine && f->GetCursorEndPosOffset() >= 0) {
            r = f->GetRow();
            c = f->GetColumn() + f->GetCursorEndPosOffset();
        }
        // Needed even if the position is unchanged, because the new field may now be the one that
        // covers it. The field must be in the list by then.
        SetCursorEndPos(r, c);
    }
    f->SetFormat(this);
}

// The order of the set becomes the order in the list, and so decides which of several overlapping
// fields is found.
void CKivLYTFormat::InsertFields(const CKivLYT::SetOfPointers_t& set) {
    for (auto p = set.GetStartPos(); !set.IsPosAtEnd(p); set.GetNextPos(p))
        InsertField(set.GetAtPos(p));
}

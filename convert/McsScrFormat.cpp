// Stand-alone reader of a screen-format definition that keeps the runtime
// records of the screen and its help block.
#include <memory>
#include <vector>

#include "KivMcsField.h"
#include "common/log.h"

namespace {
const char* const kSource = "McsScrFormat";

BasicSafeString TrimRight(const BasicSafeString& s) {
    size_t e = s.find_last_not_of(" \t\n\r");
    return e == std::string::npos ? BasicSafeString() : BasicSafeString(s.substr(0, e + 1));
}
}

// One entry takes 11 bytes, three numbers and an 8-character id, which is the factor in the size
// check of CKivMcsHelp. A change to these reads must change that factor too.
CKivMcsHelpField::CKivMcsHelpField(CBuffer& buf) {
    m_ucRow = McsRead::Byte(buf);
    m_ucColumn = McsRead::Byte(buf);
    m_ucLength = McsRead::Byte(buf);
    m_sHelpId = McsRead::Text(buf, 8);
}

CKivMcsHelp::CKivMcsHelp(CBuffer& buf) {
    // The fixed part, up to and including the entry count, is 40 bytes, so one check covers the
    // reads before the entries.
    McsRead::Need(buf, 40, kSource, __LINE__);
    if (McsRead::Byte(buf) != 'J')
        logPrintf("%s Line %d Something asserted\n", kSource, __LINE__);
    McsRead::Byte(buf);
    for (uint8_t& k : m_ucKeys)
        k = McsRead::Byte(buf);
    McsRead::Text(buf, 3);
    m_sSystemHelpId = McsRead::Text(buf, 8);
    m_sScreenHelpId = McsRead::Text(buf, 8);
    for (uint8_t& r : m_ucRect)
        r = McsRead::Byte(buf);
    McsRead::Byte(buf);
    m_ucFrameAttr = McsRead::Byte(buf);
    m_ucTextAttr = McsRead::Byte(buf);
    McsRead::Text(buf, 5);
    McsRead::Word(buf);
    int count = McsRead::Word(buf);
    McsRead::Need(buf, count * 11, kSource, __LINE__);
    // At least one slot is allocated even for a count of zero. m_nEntries moves on only after an
    // entry is built, so it counts the pointers the destructor may delete.
    m_pEntries = new CKivMcsHelpField*[count > 0 ? count : 1];
    for (; m_nEntries < count; ++m_nEntries)
        m_pEntries[m_nEntries] = new CKivMcsHelpField(buf);
}

CKivMcsHelp::~CKivMcsHelp() {
    for (int i = 0; i < m_nEntries; ++i)
        delete m_pEntries[i];
    delete[] m_pEntries;
}

CKivMcsFormat::CKivMcsFormat(CBuffer& buf, int unused) : CKivMcsFormatHdr(buf, unused) {
    std::vector<CKivMcsField*> kept;
    try {
        _tagMCSFIELDINFO state;
        McsStreamWalk::Run(buf, *this, state, kSource, __LINE__, [&](std::unique_ptr<CKivMcsField>& rec) {
            // A record with a non-zero index overwrites the last-data values, so the final one in
            // the stream wins. This comes before release(), which empties rec.
            if (rec->GetFieldIndex()) {
                rec->GetFieldPosition(m_nLastDataRow, m_nLastDataColumn);
                m_nLastDataLength = rec->GetLength();
            }
            if (rec->IsRuntimeField()) {
                kept.push_back(rec.release());
            }
        });
    } catch (...) {
        // The destructor does not run when the constructor throws, and kept holds raw pointers, so
        // they are deleted here.
        for (CKivMcsField* f : kept)
            delete f;
        throw;
    }
    m_nFields = (int)kept.size();
    m_pFields = new CKivMcsField*[m_nFields > 0 ? m_nFields : 1];
    std::copy(kept.begin(), kept.end(), m_pFields);
}

CKivMcsFormat::~CKivMcsFormat() {
    for (int i = 0; i < m_nFields; ++i)
        delete m_pFields[i];
    delete[] m_pFields;
    delete m_pHelp;
}

void CKivMcsFormat::LoadHelpFromBuffer(CBuffer& buf) {
    if (buf.GetLength() >= 1 && buf.GetAt(0) == 'J') {
        delete m_pHelp;
        // Cleared before the new object is built: if its constructor throws, the destructor would
        // otherwise delete the old pointer a second time.
        m_pHelp = nullptr;
        m_pHelp = new CKivMcsHelp(buf);
    }
}

// The first kept field that covers the point decides. A result of 0 means no field, or a field
// whose own index is 0.
int CKivMcsFormat::FieldIndexFromPosition(const CPoint& pt) const {
    for (int i = 0; i < m_nFields; ++i)
        if (m_pFields[i]->InField(pt))
            return m_pFields[i]->GetFieldIndex();
    return 0;
}

bool CKivMcsFormat::GetHelpKeys(unsigned char& system, unsigned char& screen, unsigned char& field) const {
    system = m_pHelp ? m_pHelp->m_ucKeys[0] : 0;
    screen = m_pHelp ? m_pHelp->m_ucKeys[1] : 0;
    field = m_pHelp ? m_pHelp->m_ucKeys[2] : 0;
    return m_pHelp != nullptr;
}

BasicSafeString CKivMcsFormat::GetSystemHelpId() const {
    return m_pHelp ? TrimRight(m_pHelp->m_sSystemHelpId) : BasicSafeString();
}

BasicSafeString CKivMcsFormat::GetScreenHelpId() const {
    return m_pHelp ? TrimRight(m_pHelp->m_sScreenHelpId) : BasicSafeString();
}

// On a hit, pt moves to the start of the help area and length is set; otherwise both stay as
// passed in. An area at column 10 with length 5 covers x from 10 to 14.
BasicSafeString CKivMcsFormat::GetFieldHelpId(CPoint& pt, int& length) const {
    if (!m_pHelp)
        return BasicSafeString();
    for (int i = 0; i < m_pHelp->m_nEntries; ++i) {
        const CKivMcsHelpField* e = m_pHelp->m_pEntries[i];
        if (e->GetRow() == pt.y && e->GetColumn() <= pt.x && pt.x < e->GetColumn() + e->GetLength()) {
            pt = CPoint(e->GetColumn(), e->GetRow());
            length = e->GetLength();
            return TrimRight(e->GetHelpId());
        }
    }
    return BasicSafeString();
}

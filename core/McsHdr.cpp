// The MCS screen-data header and screen data.
#include "KivMcsHdr.h"

#include <string>

// ---- CKivMcsHdr ----

CKivMcsHdr::CKivMcsHdr()
    : m_cFunction(' '), m_cHold(' '), m_nSize(0), m_cStatus(' '), m_cFiller(' '), m_nCount(0) {}

CKivMcsHdr::~CKivMcsHdr() {}

// Reads the fields in the order and widths that StoreHeader writes, so a change to one needs the
// same change in the other.
void CKivMcsHdr::LoadFromBuffer(CBuffer& buffer, int /*length*/) {
    std::string text;
    buffer.GetCobolString(text, 8, 1);
    m_strName = text;
    buffer.GetCobolString(text, 4, 1);
    m_strTerminal = text;
    buffer >> m_cFunction >> m_cHold >> m_nSize >> m_cStatus >> m_cFiller >> m_nCount;
}

// The count is a parameter so that CKivMcsData can send a reduced one without changing m_nCount.
void CKivMcsHdr::StoreHeader(CBuffer& buffer, uint16_t count) const {
    buffer.AddCobolString(m_strName.c_str(), 8);
    buffer.AddCobolString(m_strTerminal.c_str(), 4);
    buffer << m_cFunction << m_cHold << m_nSize << m_cStatus << m_cFiller << count;
}

void CKivMcsHdr::StoreInBuffer(CBuffer& buffer) const { StoreHeader(buffer, m_nCount); }

int CKivMcsHdr::GetLength() const { return cm_nHeaderLength; }

// ---- CKivMcsData ----

CKivMcsData::CKivMcsData() : m_cFlags(0), m_nBookmark(0) {}

CKivMcsData::~CKivMcsData() {}

// Offset 10 with n 5 gives an end of 15; length and count grow to 15 if smaller, but never shrink.
// A rejected range changes nothing. The sum is taken in 64 bits so that two large ints cannot
// overflow past the check.
void CKivMcsData::SetData(const CBuffer& source, int offset, int n) {
    // The count field is 16 bits: the data never reaches beyond it.
    if (offset < 0 || n < 0 || offset + static_cast<int64_t>(n) > 0xFFFF)
        return;
    // Remembers where the latest write began; GetLength and StoreInBuffer start there when flag
    // bit 0 is set.
    m_nBookmark = offset;
    int end = offset + n;
    if (m_data.GetLength() < end)
        m_data.SetLength(end, 1);
    if (m_nCount < end)
        m_nCount = static_cast<uint16_t>(end);
    char* to = m_data.GetBuffer();
    // A source shorter than n is filled up with blanks.
    for (int i = 0; i < n; ++i)
        to[offset + i] = i < source.GetLength() ? source.GetBuffer()[i] : ' ';
}

void CKivMcsData::GetData(CBuffer& out, int offset, int n, int all) const {
    int limit = all ? m_data.GetLength() : m_nCount;
    if (limit > m_data.GetLength())
        limit = m_data.GetLength();
    // Cuts the request at the limit: limit 20, offset 15 and n 10 leave 5 characters. An offset at
    // or past the limit empties out.
    int take = limit - offset < n ? limit - offset : n;
    if (offset < 0 || take <= 0) {
        out.SetLength(0, 0);
        return;
    }
    out.CopyBuffer(std::string(m_data.GetBuffer() + offset, static_cast<size_t>(take)));
}

void CKivMcsData::EnableLastBookmark(bool on) {
    if (on)
        m_cFlags |= 1;
    else
        m_cFlags &= static_cast<unsigned char>(~1u);
}

int CKivMcsData::GetLength() const {
    // A bookmark of 0 means the data is sent from its start, whatever the flag says.
    if ((m_cFlags & 1) && m_nBookmark != 0) {
        int rest = m_data.GetLength() - m_nBookmark;
        return cm_nHeaderLength + (rest > 0 ? rest : 0);
    }
    return cm_nHeaderLength + m_nCount;
}

void CKivMcsData::StoreInBuffer(CBuffer& buffer) const {
    uint16_t count = m_nCount;
    if (count > m_data.GetLength())
        count = static_cast<uint16_t>(m_data.GetLength());
    // The header carries the count of the whole data even when only the part from the bookmark
    // follows: with 100 characters and bookmark 30, it says 100 and 70 are added.
    StoreHeader(buffer, count);
    const char* data = m_data.GetBuffer();
    if ((m_cFlags & 1) && m_nBookmark != 0) {
        int rest = m_data.GetLength() - m_nBookmark;
        int n = count < rest ? count : rest;
        if (n > 0)
            buffer.AddChars(data + m_nBookmark, n, 0);
    } else if (count > 0) {
        buffer.AddChars(data, count, 0);
    }
}

void CKivMcsData::LoadFromBuffer(CBuffer& buffer, int length) {
    CKivMcsHdr::LoadFromBuffer(buffer, length);
    // The length includes the header, so with nothing beyond it m_data keeps its former content.
    if (length <= cm_nHeaderLength)
        return;
    m_data.SetLength(length - cm_nHeaderLength, 0);
    m_data.SetBuffer(&buffer, 1);
}

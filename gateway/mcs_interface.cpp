// MCS subpackets of MCSO packets and the program snapshot record.
#include "McsInterface.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace {

// Logs a failed condition and hands it back without stopping anything, so a caller that must not
// go on has to test the result itself.
bool check(bool ok, const char* source, int line) {
    if (!ok) logPrintf("%s Line %d Something asserted\n", source, line);
    return ok;
}
#define MCS_CHECK(cond) check((cond), "McsInterface", __LINE__)
#define SNAP_CHECK(cond) check((cond), "SnapShot", __LINE__)

bool tracing() { return logCtrlFlgs & LOG_TRACE; }

// Sixteen bytes of ids plus four 16-bit words (class, code, count, total) make 24; with a 24-byte
// header before the subpacket, the first parameter head is at 48.
const int kParamArea = 24;   // from the subpacket start to its first parameter

// One parameter head at `at`; types 0 to 2 have fixed data sizes.
void readHead(const CZwDtpPacket& packet, int at, TMcsInterface::CKivZatFuncParam& param) {
    param.m_nLength = packet.WordAt(at);
    param.m_nType = packet.WordAt(at + 2);
    // For types 0 to 2 the length word from the packet is overruled by 1, 2 or 4. Type 3 keeps it,
    // and so does an unknown type, which is logged but still stepped over by that length.
    switch (param.m_nType) {
    case 0: param.m_nLength = 1; break;
    case 1: param.m_nLength = 2; break;
    case 2: param.m_nLength = 4; break;
    case 3: break;
    default: MCS_CHECK(false); break;
    }
}

// n must not exceed 16, the size of the zero block the bytes are taken from; the snapshot code
// asks for 15 and 16.
void appendZeros(CBuffer& buffer, int n) {
    static const char zeros[16] = {0};
    buffer.AddChars(zeros, n);
}

void readBytes(CBuffer& buffer, unsigned char* out, int n) {
    for (int i = 0; i < n; ++i) buffer >> out[i];
}

void readChars(CBuffer& buffer, char* out, int n) {
    for (int i = 0; i < n; ++i) buffer >> out[i];
}

}  // namespace

// ---- creating MCS interfaces ----

TMcsInterface* CZwDtpPacket::TMcso::QueryMcsInterface() {
    // A missing packet gives nullptr, while an unknown class or function throws, so callers have
    // to handle both outcomes.
    if (!MCS_CHECK(m_pPacket != nullptr)) return nullptr;
    MCS_CHECK(m_pPacket->GetLength() >= 25);
    m_pPacket->Require(0, 48);   // the whole subpacket header
    // These offsets are the 24-byte header plus 16, 18 and 20, the same places WriteHeader fills
    // when a subpacket is built.
    uint16_t fclass = m_pPacket->WordAt(40);
    uint16_t fcode = m_pPacket->WordAt(42);
    uint16_t count = m_pPacket->WordAt(44);
    TMcsInterface* mcs = nullptr;
    if (fclass == 129) {
        // Within class 129 the letter mapped from the function code picks the type: F gives
        // TZatFree, while O, V and E share TZatMsgo, which is told its letter.
        char letter = GetMcsFunction(fcode);
        if (letter == 'F') {
            mcs = new TZatFree;
        } else if (letter == 'O' || letter == 'V' || letter == 'E') {
            mcs = new TZatMsgo(letter);
        } else {
            if (tracing())
                logPrintf("#Throw invalidZatBufferSubpacket for MCS-FUNCTION '%c' on %d\n", letter,
                          fcode);
            // The exception is thrown as a pointer, so a handler must catch CZwPktException* and
            // not a reference. No interface has been allocated yet at this point.
            throw new CZwPktException(CZwPktException::InvalidSubpacket);
        }
    } else if (fclass == 199) {
        if (tracing()) logPrintf("#Got fmtReply\n");
        mcs = new TZatScrFmt;
    } else {
        if (tracing()) logPrintf("# Throw invalidZatBufferSubpacket on function\n");
        throw new CZwPktException(CZwPktException::InvalidSubpacket);
    }
    // The count comes from the packet itself and is the bound GetParamInfo tests indexes against.
    // The new interface passes to the caller.
    mcs->SetParamCount(count);
    mcs->SetHeaderLength(24);
    mcs->AttachPacket(m_pPacket);
    return mcs;
}

TMcsInterface* CZwDtpPacket::TMcso::CreateMcsInterface(char type) {
    return CreateMcsInterface(m_pPacket, type);
}

TMcsInterface* CZwDtpPacket::TMcso::CreateMcsInterface(CZwDtpPacket* packet, char type) {
    TMcsInterface* mcs = nullptr;
    if (type == 'F') {
        mcs = new TZatScrFmt;
        mcs->SetParamCount(1);
    } else if (type == 'I') {
        mcs = new TZatMsgi;
        mcs->SetParamCount(2);
    } else {
        throw new CZwPktException(CZwPktException::UnknownPacketClass);
    }
    mcs->SetHeaderLength(24);
    mcs->AttachPacket(packet);
    return mcs;
}

// ---- TMcsInterface ----

TMcsInterface::TMcsInterface() : m_nHeaderLength(24), m_nParamCount(0) {}

TMcsInterface::~TMcsInterface() {}

void TMcsInterface::GetIds(unsigned ids[4]) const {
    for (int i = 0; i < 4; ++i) ids[i] = m_pPacket->DwordAt(m_nHeaderLength + 4 * i);
}

void TMcsInterface::SetIds(const unsigned ids[4]) {
    for (int i = 0; i < 4; ++i) m_pPacket->PutDword(m_nHeaderLength + 4 * i, ids[i]);
}

// Must run before any AddParam: it cuts or extends the packet to end exactly at the parameter
// area, so the appended parameters start there. count has to equal the number of parameters added
// later, since AddParam does not update it; total is their size including the 4-byte heads.
void TMcsInterface::WriteHeader(const unsigned ids[4], uint16_t fclass, uint16_t fcode,
                                uint16_t count, uint16_t total) {
    int area = m_nHeaderLength + kParamArea;
    // Dropping everything after the fixed part lets a used packet be filled again without old
    // parameters staying in front of the new ones.
    if (m_pPacket->GetLength() > area) m_pPacket->SetEndOfBuffer(area);
    m_pPacket->Grow(area);
    SetIds(ids);
    m_pPacket->PutWord(m_nHeaderLength + 16, fclass);
    m_pPacket->PutWord(m_nHeaderLength + 18, fcode);
    m_pPacket->PutWord(m_nHeaderLength + 20, count);
    m_pPacket->PutWord(m_nHeaderLength + 22, total);
    m_nParamCount = count;
}

// Parameters have no index table, so each lookup walks the heads from the first one. On success
// offset is the position of the data in the packet, past the head; an index outside the count is
// logged and gives false.
bool TMcsInterface::GetParamInfo(int index, unsigned short& length, unsigned short& type,
                                 int& offset) {
    if (index < 0 || index >= m_nParamCount) {
        logPrintf("#GetParamInfo: index %d ParamCount %d\n", index, m_nParamCount);
        return false;
    }
    try {
        int at = m_nHeaderLength + kParamArea;
        // The loop has no end test of its own: it stops at the wanted index, which the check above
        // keeps below the parameter count.
        for (int i = 0;; ++i) {
            CKivZatFuncParam param;
            readHead(*m_pPacket, at, param);
            if (i == index) {
                // The data must lie within the packet before its offset is handed out, because
                // callers read it directly through DataAt.
                m_pPacket->Require(at + 4, param.m_nLength);
                length = param.m_nLength;
                type = param.m_nType;
                offset = at + 4;
                return true;
            }
            // A type 3 parameter of 10 bytes with its head at 48 has data at 52 and the next head
            // at 62; a type 2 one would put the next head at 56.
            at += 4 + param.m_nLength;
        }
    } catch (...) {
        logPrintf("#GetParamInfo: index %d ParamCount %d threw execption\n", index, m_nParamCount);
        // Rethrown unchanged after logging, so the caller still sees the original exception
        // pointer.
        throw;
    }
}

// Sequential reading: takes the head at the packet's current start and steps over its 4 bytes
// only. The caller must consume the m_nLength data bytes before asking for the next head.
void TMcsInterface::GetNextParamInfo(CKivZatFuncParam& param) {
    readHead(*m_pPacket, 0, param);
    m_pPacket->SetOffset(4);
}

// Adds to whatever out already holds, so pass an empty buffer to get the parameter alone.
bool TMcsInterface::AppendParam(int index, CBuffer& out) {
    unsigned short length = 0, type = 0;
    int offset = 0;
    if (!GetParamInfo(index, length, type, offset)) return false;
    out.AddChars(m_pPacket->DataAt(offset, length), length);
    return true;
}

bool TMcsInterface::ParamText(int index, std::string& out) {
    unsigned short length = 0, type = 0;
    int offset = 0;
    if (!GetParamInfo(index, length, type, offset)) return false;
    // An empty parameter counts as present: the text is cleared and the result is true, unlike a
    // missing index, which leaves out untouched.
    if (length == 0) {
        out.clear();
        return true;
    }
    CBuffer text(m_pPacket->DataAt(offset, length), length);
    text.GetCobolString(out, length, 0);
    return true;
}

// Writes length, type 3 and the bytes at the end of the packet. The length word has 16 bits, so a
// block above 65535 bytes is refused with 0 and nothing is written; an empty block still gets its
// head.
int TMcsInterface::AddParam(const CBuffer& block) {
    int length = block.GetLength();
    if (length > 0xffff) {
        logPrintf("#DTP: MCS parameter of %d bytes does not fit\n", length);
        return 0;
    }
    *m_pPacket << static_cast<unsigned short>(length) << static_cast<unsigned short>(3);
    if (length > 0) m_pPacket->AddChars(block.GetBuffer(), length);
    return 1;
}

int TMcsInterface::AddParam(const std::string& text) {
    return AddParam(CBuffer(text.data(), static_cast<int>(text.size())));
}

int TMcsInterface::AddParam(const CKivMcsData& data) {
    CBuffer block;
    data.StoreInBuffer(block);
    return AddParam(block);
}

int TMcsInterface::AddParam(const CKivSnapShot& snapshot) {
    CBuffer block;
    snapshot.StoreInBuffer(block);
    return AddParam(block);
}

// Length 4 and type 2 go together: readHead takes 4 from the type alone, so the value written must
// stay four bytes wide. The short overload keeps the same rule with 2 and type 1.
int TMcsInterface::AddParam(int value) {
    *m_pPacket << static_cast<unsigned short>(4) << static_cast<unsigned short>(2) << value;
    return 1;
}

int TMcsInterface::AddParam(short value) {
    *m_pPacket << static_cast<unsigned short>(2) << static_cast<unsigned short>(1) << value;
    return 1;
}

// ---- screen output ----

bool TZatMsgo::GetSnapShot(CBuffer& out) { return AppendParam(0, out); }
// Screen output has fixed parameter positions: 0 snapshot, 1 screen data, 2 FCC mods, 3 cursor
// marks, 4 error text.
bool TZatMsgo::GetMcsData(CBuffer& out) { return AppendParam(1, out); }
bool TZatMsgo::GetFccMods(CBuffer& out) { return AppendParam(2, out); }
bool TZatMsgo::GetErrorText(std::string& text) { return ParamText(4, text); }

// The index is the position of the first '*' in parameter 3, so a star in the third byte gives 2.
// True with index -1 means the parameter exists but has no star; false means it is missing.
bool TZatMsgo::GetCursorModIndex(int& index) {
    index = -1;
    unsigned short length = 0, type = 0;
    int offset = 0;
    if (!GetParamInfo(3, length, type, offset)) return false;
    const char* data = m_pPacket->DataAt(offset, length);
    const void* star = memchr(data, '*', length);
    if (star) index = static_cast<int>(static_cast<const char*>(star) - data);
    return true;
}

bool TZatMsgo::GetSnapShot(CKivSnapShot& snapshot) {
    CBuffer block;
    if (!GetSnapShot(block)) return false;
    // The mode belongs to the class, not to this object, so a received record also affects how
    // other snapshots are stored afterwards.
    if (block.GetLength() > CKivSnapShot::cm_nShortLength) CKivSnapShot::SetExtendedMode(1);
    snapshot.LoadFromBuffer(block, block.GetLength());
    return true;
}

bool TZatMsgo::GetMcsData(CKivMcsData& data) {
    CBuffer block;
    if (!GetMcsData(block)) return false;
    data.LoadFromBuffer(block, block.GetLength());
    return true;
}

// ---- screen input ----

int TZatMsgi::Init(const CBuffer& pib, const CBuffer& data, int id0, int id1, int id2, int id3) {
    // The 8 is two parameter heads of 4 bytes: 200 and 1000 data bytes give 1208. The sum must fit
    // the 16-bit total word, and the test comes before WriteHeader so that a refusal leaves the
    // packet as it was.
    int total = pib.GetLength() + data.GetLength() + 8;
    if (pib.GetLength() > 0xffff || data.GetLength() > 0xffff || total > 0xffff) {
        logPrintf("#DTP: screen input of %d bytes does not fit\n", total);
        return 0;
    }
    const unsigned ids[4] = {unsigned(id0), unsigned(id1), unsigned(id2), unsigned(id3)};
    WriteHeader(ids, 139, 3, 2, static_cast<uint16_t>(total));
    AddParam(pib);
    AddParam(data);
    return 1;
}

int TZatMsgi::Init(CKivSnapShot& snapshot, CKivMcsData& data, int id0, int id1, int id2,
                   int id3) {
    CBuffer pib, screen;
    snapshot.StoreInBuffer(pib);
    data.StoreInBuffer(screen);
    return Init(pib, screen, id0, id1, id2, id3);
}

// ---- screen formats ----

int TZatScrFmt::Init(const CZwName& name, int id0, int id1, int id2, int id3) {
    const unsigned ids[4] = {unsigned(id0), unsigned(id1), unsigned(id2), unsigned(id3)};
    // The total is the name plus one 4-byte head, so a name of size 8 gives 12. The parameter is
    // then written as type 3, in the layout AddParam uses.
    WriteHeader(ids, 200, 0, 1, static_cast<uint16_t>(name.GetSize() + 4));
    *m_pPacket << static_cast<unsigned short>(name.GetSize()) << static_cast<unsigned short>(3)
               << name;
    return 1;
}

// The snapshot is ignored; only the format name in the screen data is needed for the request.
int TZatScrFmt::Init(CKivSnapShot&, CKivMcsData& data, int id0, int id1, int id2, int id3) {
    return Init(CZwName(data.GetName(), 8), id0, id1, id2, id3);
}

bool TZatScrFmt::GetName(std::string& name) { return ParamText(0, name); }

// Parameter 1 starts with a fixed description, which the other getters read without further length
// checks. offset and length may be changed even when the result is false, so use them only after
// true.
bool TZatScrFmt::Description(int& offset, unsigned short& length) {
    unsigned short type = 0;
    return GetParamInfo(1, length, type, offset) && length >= cm_nDescriptionLength;
}

bool TZatScrFmt::GetFormatOffset(int& offset, unsigned short& length) {
    int at = 0;
    unsigned short len = 0;
    // A record without definition bytes after its description holds no format.
    if (!Description(at, len) || len == cm_nDescriptionLength) return false;
    offset = at + cm_nDescriptionLength;
    length = static_cast<unsigned short>(len - cm_nDescriptionLength);
    return true;
}

// Type is the first description byte; 0 is also the answer when there is no description.
int TZatScrFmt::GetFormatType() {
    int at = 0;
    unsigned short len = 0;
    return Description(at, len) ? m_pPacket->ByteAt(at) : 0;
}

// at and width must stay inside cm_nDescriptionLength, the only size Description has verified.
// Without a description the text comes back empty.
void TZatScrFmt::DescriptionText(int at, int width, std::string& out) {
    int offset = 0;
    unsigned short len = 0;
    out.clear();
    if (!Description(offset, len)) return;
    CBuffer text(m_pPacket->DataAt(offset + at, width), width);
    text.GetCobolString(out, width, 0);
}

void TZatScrFmt::GetFormatGroup(std::string& group) { DescriptionText(1, 8, group); }
void TZatScrFmt::GetFormatName(std::string& name) { DescriptionText(9, 8, name); }
void TZatScrFmt::GetFormatDescription(std::string& text) { DescriptionText(28, 40, text); }

void TZatScrFmt::GetFormatDate(CTime& date) {
    int at = 0;
    unsigned short len = 0;
    if (!Description(at, len)) {
        date.SetTime(0, 0, 0, 0, 0, 0);
        return;
    }
    // Six bytes from offset 20 hold year, month, day, hour, minute and second. The year is a
    // signed distance from 1970, so 30 means 2000 and 0xFF means 1969; the masks keep only the low
    // bits of the others.
    const unsigned char* d = reinterpret_cast<const unsigned char*>(m_pPacket->DataAt(at + 20, 6));
    date.SetTime(static_cast<signed char>(d[0]) + 1970, d[1] & 0x0f, d[2] & 0x1f, d[3] & 0x1f,
                 d[4] & 0x3f, d[5] & 0x3f);
}

// Counts the definition bytes after the description, and gives 0 both when there are none and when
// the description is missing.
int TZatScrFmt::GetFormatLength() {
    int at = 0;
    unsigned short len = 0;
    return Description(at, len) ? len - cm_nDescriptionLength : 0;
}

// ---- snapshot ----

int CKivSnapShot::m_nLen = CKivSnapShot::cm_nExtendedLength;

CKivSnapShot::CKivSnapShot() : m_date(12) {
    // Initialize does not touch the head bytes or the date, so the head is cleared here once and
    // both survive a later Initialize.
    memset(m_abHead, 0, sizeof m_abHead);
    Initialize();
}

CKivSnapShot::~CKivSnapShot() {}

void CKivSnapShot::Initialize() {
    m_strText8.assign(8, ' ');
    m_strText16.assign(4, ' ');
    m_strText20.assign(8, ' ');
    m_strText90.assign(8, ' ');
    m_strText112.assign(8, ' ');
    m_strText120.assign(8, ' ');
    m_n28 = 16777215;
    m_n32 = 0;
    m_s36 = m_s38 = 0;
    memset(m_ab40, 0, sizeof m_ab40);
    m_b47 = 1;
    m_b48 = m_b49 = 0;
    m_c50 = 0;
    memset(m_ab51, 0, sizeof m_ab51);
    memset(m_ac54, 0, sizeof m_ac54);
    m_b57 = 0;
    memset(m_as73, 0, sizeof m_as73);
    m_c85 = 0;
    memset(m_as86, 0, sizeof m_as86);
    m_c98 = 0;
    memset(m_ab99, 0, sizeof m_ab99);
    m_c108 = 0;
    memset(m_ab109, 0, sizeof m_ab109);
}

// Field order and widths are the record layout and must match LoadFromBuffer step by step. The
// numbers in the field names follow the byte offsets: 8 head bytes and 8 of text lead to
// m_strText16, and its 4 bytes lead to m_strText20.
void CKivSnapShot::StoreInBuffer(CBuffer& b) const {
    b.AddChars(reinterpret_cast<const char*>(m_abHead), 8);
    b.AddCobolString(m_strText8.c_str(), 8);
    b.AddCobolString(m_strText16.c_str(), 4);
    b.AddCobolString(m_strText20.c_str(), 8);
    b << m_n28 << m_n32 << m_s36 << m_s38;
    b.AddChars(reinterpret_cast<const char*>(m_ab40), 7);
    b << m_b47 << m_b48 << m_b49 << m_c50;
    b.AddChars(reinterpret_cast<const char*>(m_ab51), 3);
    b.AddChars(m_ac54, 3);
    b << m_b57;
    // Filler for bytes 58 to 72, which brings the next field to offset 73.
    appendZeros(b, 15);
    for (int16_t s : m_as73) b << s;
    b << m_c85;
    for (int16_t s : m_as86) b << s;
    b.AddCobolString(m_strText90.c_str(), 8);
    b << m_c98;
    b.AddChars(reinterpret_cast<const char*>(m_ab99), 9);
    b << m_c108;
    b.AddChars(reinterpret_cast<const char*>(m_ab109), 3);
    // The extended form inserts 28 bytes here, two texts of 8 and a 12-character date. The choice
    // follows the static m_nLen, which the last loaded snapshot may have set.
    if (m_nLen == cm_nExtendedLength) {
        b.AddCobolString(m_strText112.c_str(), 8);
        b.AddCobolString(m_strText120.c_str(), 8);
        b.AddCobolString(m_date.GetData(), 12);
    }
    appendZeros(b, 16);
}

void CKivSnapShot::LoadFromBuffer(CBuffer& b, int length) {
    // A record that is too short is only logged; reading goes on regardless.
    SNAP_CHECK(length >= cm_nShortLength);
    readBytes(b, m_abHead, 8);
    b.GetCobolString(m_strText8, 8, 1);
    b.GetCobolString(m_strText16, 4, 1);
    b.GetCobolString(m_strText20, 8, 1);
    b >> m_n28 >> m_n32 >> m_s36 >> m_s38;
    readBytes(b, m_ab40, 7);
    b >> m_b47 >> m_b48 >> m_b49 >> m_c50;
    // Zero is replaced by 1, the value Initialize gives, so a loaded snapshot never holds 0 here.
    if (m_b47 == 0) m_b47 = 1;
    readBytes(b, m_ab51, 3);
    readChars(b, m_ac54, 3);
    b >> m_b57;
    // Skips the 15 filler bytes that StoreInBuffer writes at this place.
    b.SetOffset(15);
    for (int16_t& s : m_as73) b >> s;
    b >> m_c85;
    for (int16_t& s : m_as86) b >> s;
    b.GetCobolString(m_strText90, 8, 1);
    b >> m_c98;
    readBytes(b, m_ab99, 9);
    b >> m_c108;
    readBytes(b, m_ab109, 3);
    if (length < cm_nExtendedLength) {
        // Loading a short record switches the shared length, so snapshots stored later are short
        // as well. The two extended texts become blanks, while m_date keeps its earlier value.
        m_nLen = cm_nShortLength;
        m_strText112.assign(8, ' ');
        m_strText120.assign(8, ' ');
    } else {
        m_nLen = cm_nExtendedLength;
        b.GetCobolString(m_strText112, 8, 1);
        b.GetCobolString(m_strText120, 8, 1);
        std::string stamp;
        b.GetCobolString(stamp, 12, 1);
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        if (sscanf(stamp.c_str(), "%2d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) == 6) {
            // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970 and 99 becomes 1999. A
            // month or day of 0 is then raised to 1.
            y += y < 70 ? 2000 : 1900;
            if (y < 1970) y = 1970;
            if (mo < 1) mo = 1;
            if (d < 1) d = 1;
            m_date.SetTime(y, mo, d, h, mi, s);
        } else {
            // Unless all six numbers can be read, as with a blank stamp, the current time is used.
            m_date = CTime::GetCurrentTime();
        }
    }
    // Steps over the 16 closing zeros that both forms carry, leaving the buffer at the end of the
    // record.
    b.SetOffset(16);
}

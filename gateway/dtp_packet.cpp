// DTP packets: reference counting, checked field access, the packet
// interfaces and the receive dispatch.
#include "DtpPacket.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"

namespace {

const char kSource[] = "DtpPacket";

// The consistency-check line; the caller carries on.
bool check(bool ok, int line) {
    if (!ok) logPrintf("%s Line %d Something asserted\n", kSource, line);
    return ok;
}
// Yields the condition, so a check can stand inside an if, and records the line where the macro is
// used rather than that of the helper.
#define DTP_CHECK(cond) check((cond), __LINE__)

// Throws a pointer: the handler catches CZwPktException* and has to delete it, as CloseSession
// does.
[[noreturn]] void tooShort() { throw new CZwPktException(CZwPktException::PacketTooShort); }

}  // namespace

void dtpFatal(const char* what) {
    logPrintf("%s: %s\n", kSource, what);
    abort();
}

// A value without a case is formatted into one static buffer that the next such call overwrites,
// so use or copy that text at once. Names with a case are literals and stay valid.
const char* tcpMesgType(DtpMesgType type) {
    switch (type) {
    case DTP_OPEN: return "Open";
    case DTP_ACCEPT: return "Accept";
    case DTP_REJECT: return "Reject";
    case DTP_CLOSE: return "Close";
    case DTP_HELLO: return "Hello";
    case DTP_PRST: return "PRST";
    case DTP_PROK: return "PROK";
    case DTP_PREN: return "PREN";
    case DTP_IOPKT: return "IOPKT";
    case DTP_MSGI: return "MSGI";
    case DTP_MSGO: return "MSGO";
    case DTP_ACKI: return "ACKI";
    case DTP_RELAY: return "RELAY";
    case DTP_PREPARE: return "Prepare";
    case DTP_COMMIT: return "Commit";
    case DTP_ABORT: return "Abort";
    case DTP_QUERY: return "Query";
    case DTP_READY: return "Ready";
    case DTP_READONLY: return "ReadOnly";
    case DTP_ABORTTRAN: return "AbortTran";
    case DTP_DONE: return "Done";
    case DTP_RELEASE: return "Release";
    case DTP_MCSO: return "MCSO";
    case DTP_MCSU: return "MCSU";
    case DTP_MCSRQ: return "MCSRQ";
    case DTP_MCSRFMT: return "MCSRFMT";
    case DTP_HUBTXREAD: return "HubTxRead";
    case DTP_HUBTXSEND: return "HubTxSend";
    case DTP_HELLODTP: return "HelloDTP";
    }
    static char other[16];
    snprintf(other, sizeof other, "<%d>", static_cast<int>(type));
    return other;
}

// ---- packet buffer ----

CZwDtpPacket::CZwDtpPacket() : m_nRefCount(0) {}

// The count starts at zero, so the creator owns nothing until it calls AddRef.
CZwDtpPacket::CZwDtpPacket(int n) : CBuffer(n), m_nRefCount(0) {}

CZwDtpPacket::~CZwDtpPacket() {
    // Release deletes only at zero, so a count left here means the packet was destroyed some other
    // way while it still had holders. This is logged and destruction goes on.
    if (m_nRefCount != 0) {
        if (logCtrlFlgs & LOG_TRACE)
            logPrintf("#DTP: remove CZwDtpPacket [%X] of %d bytes, with the current ref count %d\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), GetLength(),
                      m_nRefCount);
        DTP_CHECK(false);
    }
}

int CZwDtpPacket::AddRef() { return ++m_nRefCount; }

// The count is kept in a local because the object may be gone by the return. The packet must
// therefore come from new, and a caller may not touch it after giving up its own reference.
int CZwDtpPacket::Release() {
    int count = --m_nRefCount;
    if (count == 0) delete this;
    return count;
}

// The sum is taken in 64 bits so that a large offset plus width cannot wrap and pass. In a packet
// of 32 bytes, offset 28 with width 4 passes and offset 29 throws. Width 0 at offset 32 passes
// too, which tcpHTML relies on for an empty page.
void CZwDtpPacket::Require(int offset, int width) const {
    if (offset < 0 || width < 0 || static_cast<int64_t>(offset) + width > GetLength()) tooShort();
}

unsigned char CZwDtpPacket::ByteAt(int offset) const {
    Require(offset, 1);
    return static_cast<unsigned char>(GetAt(offset));
}

uint16_t CZwDtpPacket::WordAt(int offset) const {
    Require(offset, 2);
    return GetWORD(offset);
}

uint32_t CZwDtpPacket::DwordAt(int offset) const {
    Require(offset, 4);
    return GetDWORD(offset);
}

// The result points into the packet's own buffer and is not a copy. Don't keep it across a Put or
// SetLength, nor after the packet is released.
const char* CZwDtpPacket::DataAt(int offset, int width) const {
    Require(offset, width);
    return GetBuffer() + offset;
}

// The name's own size sets the field width. The text ends at the first zero, or fills the whole
// width if there is none, so the read stays inside the checked range.
void CZwDtpPacket::NameAt(int offset, CZwName& name) const {
    int width = name.GetSize();
    const char* p = DataAt(offset, width);
    name = std::string(p, strnlen(p, static_cast<size_t>(width)));
}

// Lengthens with zeros and never shortens, so fields can be written in any order and skipped bytes
// are zero. On a 4-byte packet, PutDword(8, v) gives 12 bytes with 4 to 7 zero.
void CZwDtpPacket::Grow(int length) {
    if (GetLength() < length) {
        std::string zeros(static_cast<size_t>(length - GetLength()), '\0');
        AddChars(zeros.data(), static_cast<int>(zeros.size()));
    }
}

void CZwDtpPacket::PutByte(int offset, unsigned char v) {
    Grow(offset + 1);
    SetAt(offset, static_cast<char>(v));
}

void CZwDtpPacket::PutWord(int offset, uint16_t v) {
    Grow(offset + 2);
    SetWORD(offset, v);
}

void CZwDtpPacket::PutDword(int offset, uint32_t v) {
    Grow(offset + 4);
    SetDWORD(offset, v);
}

void CZwDtpPacket::PutBytes(int offset, const void* data, int width) {
    if (width <= 0) return;
    // Growing comes before the buffer address is taken, since adding characters may move the
    // buffer.
    Grow(offset + width);
    memcpy(GetBuffer() + offset, data, static_cast<size_t>(width));
}

void CZwDtpPacket::PutFill(int offset, char c, int width) {
    if (width <= 0) return;
    Grow(offset + width);
    memset(GetBuffer() + offset, c, static_cast<size_t>(width));
}

void CZwDtpPacket::PutName(int offset, const CZwName& name) {
    // Writes the name's full size, not just its text, so nothing of the field's earlier content
    // shows behind a short name.
    PutBytes(offset, name.GetData(), name.GetSize());
}

namespace {

template <class T>
CZwDtpPacket::TPktInterface* makeInterface() {
    return new T;
}

// The classes a gateway receives: minimum size and interface type.
struct ReceivedClass {
    int cls;
    int size;
    CZwDtpPacket::TPktInterface* (*make)();
};

// Sizes are minimum lengths; anything beyond them is checked by the accessors when it is read. A
// class absent here, such as DTP_OPEN, is refused on receipt even though tcpMesgType can name it.
const ReceivedClass kReceived[] = {
    {DTP_ACCEPT, 32, makeInterface<CZwDtpPacket::TAccept>},
    {DTP_REJECT, 32, makeInterface<CZwDtpPacket::TReject>},
    {DTP_CLOSE, 32, makeInterface<CZwDtpPacket::TClose>},
    {DTP_PROK, 20, makeInterface<CZwDtpPacket::TProk>},
    {DTP_PREN, 28, makeInterface<CZwDtpPacket::TPren>},
    {DTP_MSGO, 4, makeInterface<CZwDtpPacket::TMsgo>},
    {DTP_MCSO, 24, makeInterface<CZwDtpPacket::TMcso>},
    {DTP_HUBTXREAD, 64, makeInterface<CZwDtpPacket::THubTxRead>},
    {DTP_HUBTXSEND, 64, makeInterface<CZwDtpPacket::THubTxSend>},
    {DTP_HELLODTP, 16, makeInterface<CZwDtpPacket::THello>},
};

}  // namespace

// Reads the class from byte 0 and returns a new interface holding a reference to this packet. The
// caller gives it back with ReleasePacketInterface. A short packet or an unknown class throws
// instead of returning null.
CZwDtpPacket::TPktInterface* CZwDtpPacket::QueryPacketInterface() {
    if (GetLength() < 4) tooShort();
    // Signed, so that bytes 128 to 255 are unknown classes.
    int cls = static_cast<signed char>(GetAt(0));
    for (const ReceivedClass& r : kReceived) {
        if (r.cls != cls) continue;
        // Tested before the interface is created, so a throw here leaves nothing to free.
        if (GetLength() < r.size) tooShort();
        TPktInterface* iface = r.make();
        iface->AttachPacket(this);
        return iface;
    }
    throw new CZwPktException(CZwPktException::UnknownPacketClass);
}

// ---- interface base ----

TBasePktInterface::TBasePktInterface() : m_pPacket(nullptr) {}

// Does not drop the packet reference; ReleasePacketInterface does that before it deletes the
// object.
TBasePktInterface::~TBasePktInterface() {}

// Takes a reference but does not release a packet attached earlier, so attach once, to a fresh
// interface.
void TBasePktInterface::AttachPacket(CZwDtpPacket* packet) {
    m_pPacket = packet;
    if (DTP_CHECK(packet != nullptr)) packet->AddRef();
}

// With a packet attached, drops the reference and then deletes the interface itself, so the
// caller's pointer is dead afterwards. The packet goes as well if this was its last reference. The
// result is 0, not a count.
int TBasePktInterface::ReleasePacketInterface() {
    if (!m_pPacket) return 0;
    m_pPacket->Release();
    m_pPacket = nullptr;
    delete this;
    return 0;
}

int TBasePktInterface::AddPacketInterfaceRef() {
    if (DTP_CHECK(m_pPacket != nullptr)) m_pPacket->AddRef();
    return 1;
}

void TBasePktInterface::TracePacketInterfaceRef(const char* file, int line) {
    if (!(logCtrlFlgs & LOG_TRACE)) return;
    if (m_pPacket)
        logPrintf("#DTP: DTP interface packet count is %d at %s:%d\n", m_pPacket->GetRefCount(),
                  file, line);
    else
        logPrintf("#DTP: DTP interface packet is NULL at %s:%d\n", file, line);
}

int CZwDtpPacket::TPktInterface::GetType() const {
    if (!DTP_CHECK(m_pPacket != nullptr)) return 0;
    // Signed as in QueryPacketInterface, so both see the same class: byte 200 reads as -56.
    return static_cast<signed char>(m_pPacket->ByteAt(0));
}

// Writes the four bytes every class built through it begins with: the class, then three zeros.
int CZwDtpPacket::TPktInterface::InitClass(int cls) {
    if (!DTP_CHECK(m_pPacket != nullptr)) return 1;
    m_pPacket->PutByte(0, static_cast<unsigned char>(cls));
    m_pPacket->PutFill(1, 0, 3);
    return 1;
}

// The terminal field: blanks, or, for a dotted client address, blank, 255
// and the four numbers; it is stored as a name, so it ends at the first 0.
static void terminalField(CZwName& field) {
    const char* addr = getenv("REMOTE_ADDR");
    if (!addr || *addr < '0' || *addr > '9') {
        field = "";
        return;
    }
    // Preset to zero so that parts sscanf does not find have a defined value.
    int n[4] = {0, 0, 0, 0};
    sscanf(addr, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    char raw[9] = {' ', static_cast<char>(255), 0, 0, 0, 0, ' ', ' ', 0};
    for (int i = 0; i < 4; ++i) raw[2 + i] = static_cast<char>(n[i] & 0xff);
    field = raw;
}

// Fills bytes 4 to 31: sender at 4, receiver at 8, LOCAP name at 12, terminal at 20 and four fixed
// bytes at 28. With the class word the header is 32 bytes long.
void CZwDtpPacket::TPktInterface::InitSessionHeader(const std::string& locap, unsigned sender,
                                                    unsigned receiver) {
    if (!DTP_CHECK(m_pPacket != nullptr)) return;
    CZwName name(locap, 8);
    CZwName terminal(8);
    terminalField(terminal);
    m_pPacket->PutDword(4, sender);
    m_pPacket->PutDword(8, receiver);
    m_pPacket->PutName(12, name);
    m_pPacket->PutName(20, terminal);
    static const unsigned char tail[4] = {9, 0, 24, 80};
    m_pPacket->PutBytes(28, tail, 4);
}

// ---- HELLO ----

int CZwDtpPacket::THello::Init(const std::string& locap, unsigned, unsigned) {
    if (!DTP_CHECK(m_pPacket != nullptr)) return 1;
    // This packet is built by appending, not by offset, so it has to be emptied first or old bytes
    // would stay in front of the greeting.
    m_pPacket->SetLength(0, 0);
    *m_pPacket << "tDTP";
    *m_pPacket << static_cast<unsigned short>(33);
    *m_pPacket << 'W' << '\0';
    *m_pPacket << CZwName(locap, 8);
    return 1;
}

// ---- PRST ----

int CZwDtpPacket::TPrst::Init(const std::string&, unsigned, unsigned receiver) {
    InitClass(DTP_PRST);
    if (!DTP_CHECK(m_pPacket != nullptr)) return 1;
    // The blanks go in first and the fields below overwrite parts of them; run later, this would
    // wipe the receiver. Bytes nobody sets, such as 44 to 59, stay blank.
    m_pPacket->PutFill(4, ' ', 64);
    m_pPacket->PutDword(4, receiver);
    static const unsigned char fixed21[3] = {3, 1, 0};
    m_pPacket->PutBytes(21, fixed21, 3);
    static const unsigned char fixed60[4] = {255, 255, 255, 17};
    m_pPacket->PutBytes(60, fixed60, 4);
    m_pPacket->PutWord(64, 24);
    m_pPacket->PutWord(66, 80);
    m_pPacket->PutByte(68, 14);
    // Ends at 69 + 35 = 104, the length HasRoom asks for.
    m_pPacket->PutFill(69, 0, 35);
    return 1;
}

// The setters write into the layout Init has laid down. Before Init they log the failed check and
// change nothing.
bool CZwDtpPacket::TPrst::HasRoom() const {
    return DTP_CHECK(m_pPacket != nullptr) && DTP_CHECK(m_pPacket->GetLength() >= 104);
}

void CZwDtpPacket::TPrst::SetUser(const std::string& unixUserId, const std::string& userId,
                                  unsigned char b60, unsigned char b61, unsigned char b62,
                                  unsigned char b63) {
    if (!HasRoom()) return;
    // Client address: one byte per dotted number, up to the first part that
    // does not begin with a digit.
    if (const char* addr = getenv("REMOTE_ADDR")) {
        const char* p = addr;
        for (int i = 0; i < 4 && *p >= '0' && *p <= '9'; ++i) {
            char* end = nullptr;
            long v = strtol(p, &end, 10);
            m_pPacket->PutByte(8 + i, static_cast<unsigned char>(v & 0xff));
            if (*end != '.') break;
            p = end + 1;
        }
    }
    size_t n = unixUserId.size() < 8 ? unixUserId.size() : 8;
    m_pPacket->PutBytes(12, unixUserId.data(), static_cast<int>(n));
    // Zeros the rest of the nine bytes from 12: "alice" takes 12 to 16 and zeros follow in 17 to
    // 20.
    if (unixUserId.size() < 9) m_pPacket->PutFill(12 + static_cast<int>(n), 0, 9 - static_cast<int>(n));
    m_pPacket->PutName(24, CZwName(userId, 8));
    const unsigned char tail[4] = {b60, b61, b62, b63};
    m_pPacket->PutBytes(60, tail, 4);
}

void CZwDtpPacket::TPrst::SetTransaction(const std::string& transaction, const std::string* cda) {
    if (!HasRoom()) return;
    m_pPacket->PutName(96, CZwName(transaction, 8));
    // A null and an empty CDA look the same: length 0 and a packet that ends at 108. Ten bytes of
    // CDA make it 118.
    uint32_t len = cda ? static_cast<uint32_t>(cda->size()) : 0;
    m_pPacket->PutDword(104, len);
    if (len) m_pPacket->PutBytes(108, cda->data(), static_cast<int>(len));
}

void CZwDtpPacket::TPrst::SetPidValue(int pidPool) {
    if (!HasRoom()) return;
    CZwName field(8);
    if (pidPool >= 1) {
        char text[16];
        // Pool number 42 becomes "#0000042", which fills the eight-byte field exactly; seven
        // digits are the most that fit.
        snprintf(text, sizeof text, "#%07d", pidPool);
        field = text;
    } else {
        field = "";
    }
    m_pPacket->PutName(36, field);
}

// ---- PREN ----

int CZwDtpPacket::TPren::Init(const std::string&, unsigned, unsigned receiver) {
    InitClass(DTP_PREN);
    if (!DTP_CHECK(m_pPacket != nullptr)) return 1;
    m_pPacket->PutDword(4, receiver);
    // Writing at 20 also makes bytes 8 to 19 zero through Grow. The dword at 24 then brings the
    // packet to 28 bytes, where the CDA would begin.
    m_pPacket->PutFill(20, ' ', 2);
    m_pPacket->PutDword(24, 0);
    return 1;
}

// Appends to the buffer without clearing it, and leaves it alone when the size is 0.
int CZwDtpPacket::TPren::GetCda(CBuffer& out) const {
    uint32_t size = GetCdaSize();
    if (size > 0) {
        // Compared unsigned before the cast, as a huge size would turn negative as an int. DataAt
        // then makes the exact test: in 40 bytes a size of 12 fits behind offset 28 and 13 throws.
        if (size > static_cast<uint32_t>(m_pPacket->GetLength())) tooShort();
        out.AddChars(m_pPacket->DataAt(28, static_cast<int>(size)), static_cast<int>(size));
    }
    return 1;
}

// ---- MCSO ----

const char CZwDtpPacket::TMcso::m_gszMcsFunction[] = "OVIEAYLMRT01F";

int CZwDtpPacket::TMcso::Init(const std::string&, unsigned, unsigned receiver) {
    InitClass(DTP_MCSO);
    if (!DTP_CHECK(m_pPacket != nullptr)) return 1;
    m_pPacket->PutDword(4, receiver);
    m_pPacket->PutName(8, CZwName(" ", 12));
    m_pPacket->PutDword(20, 0);
    m_pPacket->PutByte(24, ' ');
    m_pPacket->PutFill(25, 0, 3);
    return 1;
}

char CZwDtpPacket::TMcso::GetMcsFunction(int code) {
    // The bound is the length of m_gszMcsFunction and has to change with it. Code 1 gives 'O' and
    // 13 gives 'F'.
    if (code < 1 || code > 13) return '?';
    return m_gszMcsFunction[code - 1];
}

// ---- HubTX ----

int CZwDtpPacket::THubTxRead::Init(const std::string&, unsigned, unsigned receiver) {
    InitClass(DTP_HUBTXREAD);
    if (!DTP_CHECK(m_pPacket != nullptr)) return 1;
    m_pPacket->PutDword(4, receiver);
    m_pPacket->PutFill(8, ' ', 8);
    m_pPacket->PutDword(16, 0);
    m_pPacket->PutByte(20, ' ');
    m_pPacket->PutFill(21, 0, 3);
    // Blanks the form field, bytes 32 to 55, and ends the packet at 56; SetValues adds the four
    // length words behind it.
    m_pPacket->PutFill(32, ' ', 24);
    return 1;
}

void CZwDtpPacket::THubTxRead::SetForm(CZwName& form) {
    // A longer form is cut at 24 bytes so that it cannot run into the length words at 56.
    int width = form.GetSize() < 24 ? form.GetSize() : 24;
    m_pPacket->PutBytes(32, form.GetData(), width);
}

// The parameters start with text2, but the packet holds text1, text2, text3, then data. Returns 1,
// or 0 if a block is too long.
int CZwDtpPacket::THubTxRead::SetValues(const char* text2, const char* text1, const char* text3,
                                        const char* data, int dataLength) {
    // Length words count the terminating zero; 0 means absent.
    const char* blocks[4] = {text1, text2, text3, data};
    size_t lengths[4];
    for (int i = 0; i < 3; ++i) lengths[i] = (blocks[i] && *blocks[i]) ? strlen(blocks[i]) + 1 : 0;
    // The data is measured by the given length, not by strlen, so it may contain zeros.
    lengths[3] = (data && dataLength >= 1) ? static_cast<size_t>(dataLength) + 1 : 0;
    // All lengths are tested before the first write, so a refused call leaves the packet as it
    // was. The longest block is 65534 bytes, 65535 with its zero.
    for (size_t len : lengths)
        if (len > 0xffff) return 0;
    int at = 64;
    // With text1 "AB" and five bytes of data the words are 3, 0, 0, 6; "AB" and its zero take 64
    // to 66 and the data starts at 67.
    for (int i = 0; i < 4; ++i) {
        m_pPacket->PutWord(56 + 2 * i, static_cast<uint16_t>(lengths[i]));
        if (!lengths[i]) continue;
        int n = static_cast<int>(lengths[i]) - 1;
        m_pPacket->PutBytes(at, blocks[i], n);
        m_pPacket->PutByte(at + n, 0);
        at += n + 1;
    }
    return 1;
}

// The header and page pointers in the result lead into this packet, so use them before the
// interface is released.
tcpHTML CZwDtpPacket::THubTxSend::GetHTML() const { return tcpHTML(*m_pPacket); }

tcpHTML::tcpHTML(const CZwDtpPacket& packet) {
    const char* form = packet.DataAt(32, 24);
    // A form name may fill all 24 bytes without a closing zero, hence the bounded length.
    m_strForm.assign(form, strnlen(form, 24));
    m_nHeaderLength = packet.WordAt(60);
    m_nTextLength = packet.WordAt(62);
    // The length comes from the packet itself; DataAt throws if the header would run past the end.
    m_pHeader = packet.DataAt(64, m_nHeaderLength);
    // The page follows the header and a one-byte separator.
    m_pPage = m_nTextLength ? packet.DataAt(65 + m_nHeaderLength, m_nTextLength)
                            : packet.DataAt(64 + m_nHeaderLength, 0);
}

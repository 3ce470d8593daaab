// DTP packets: the reference-counted packet buffer and the typed views
// (packet interfaces) through which the protocol writes and reads packets.
//
// On the wire every packet is one message: a 4-byte big-endian length N and
// N packet bytes. Offsets below count from the packet's class byte, which is
// the buffer's read position (a received packet keeps its length prefix
// before the read position).
//
// Every read from a packet is checked against the bytes it holds: a field
// or a length that points past them throws CZwPktException code 2. All
// exceptions are thrown as heap pointers; whoever catches one deletes it.
#ifndef DTP_PACKET_H
#define DTP_PACKET_H

#include <cstdint>
#include <string>

#include "ZwBuffer.h"
#include "ZwName.h"
#include "ZwResult.h"

enum DtpMesgType {
    DTP_OPEN = 1, DTP_ACCEPT = 2, DTP_REJECT = 3, DTP_CLOSE = 4, DTP_HELLO = 5, DTP_PRST = 6,
    DTP_PROK = 7, DTP_PREN = 8, DTP_IOPKT = 9, DTP_MSGI = 10, DTP_MSGO = 11, DTP_ACKI = 12,
    DTP_RELAY = 13, DTP_PREPARE = 20, DTP_COMMIT = 21, DTP_ABORT = 22, DTP_QUERY = 23,
    DTP_READY = 24, DTP_READONLY = 25, DTP_ABORTTRAN = 26, DTP_DONE = 27, DTP_RELEASE = 28,
    DTP_MCSO = 30, DTP_MCSU = 31, DTP_MCSRQ = 32, DTP_MCSRFMT = 33, DTP_HUBTXREAD = 48,
    DTP_HUBTXSEND = 49, DTP_HELLODTP = 116
};

// Display name of a packet class; "<%d>" for any other value (in a buffer
// that the next call reuses).
const char* tcpMesgType(DtpMesgType type);

class CZwDtpPacket;
class TMcsInterface;

// Logs the broken precondition and aborts the process.
[[noreturn]] void dtpFatal(const char* what);

// Holds one reference to a packet and reads or writes it in place.
class TBasePktInterface {
public:
    TBasePktInterface();
    virtual ~TBasePktInterface();
    // An interface stands for one reference: copies would miscount.
    TBasePktInterface(const TBasePktInterface&) = delete;
    TBasePktInterface& operator=(const TBasePktInterface&) = delete;

    void AttachPacket(CZwDtpPacket* packet);
    CZwDtpPacket* GetBuffer() const { return m_pPacket; }
    // Releases the packet and deletes this interface (nothing without a packet).
    int ReleasePacketInterface();
    int AddPacketInterfaceRef();
    void TracePacketInterfaceRef(const char* file, int line);

protected:
    CZwDtpPacket* m_pPacket;
};

class tcpHTML;

class CZwDtpPacket : public CBuffer {
public:
    CZwDtpPacket();
    explicit CZwDtpPacket(int n);   // n zero bytes
    ~CZwDtpPacket() override;
    CZwDtpPacket(const CZwDtpPacket&) = delete;
    CZwDtpPacket& operator=(const CZwDtpPacket&) = delete;

    int AddRef();
    // At 0 the packet deletes itself.
    int Release();
    int GetRefCount() const { return m_nRefCount; }

    class TPktInterface;
    // Receive dispatch: a new interface of the packet's class, attached to it.
    // Throws CZwPktException 2 (too short) or 1 (a class that is not received).
    TPktInterface* QueryPacketInterface();

    // Checked access at offsets from the read position. The readers throw
    // CZwPktException 2 when [offset, offset + width) is not inside the packet.
    void Require(int offset, int width) const;
    unsigned char ByteAt(int offset) const;
    uint16_t WordAt(int offset) const;
    uint32_t DwordAt(int offset) const;
    // A name of the given object's width; a NUL ends the text, blanks follow.
    void NameAt(int offset, CZwName& name) const;
    const char* DataAt(int offset, int width) const;

    // Writers lengthen the packet with zero bytes when needed; they never shorten it.
    void Grow(int length);
    void PutByte(int offset, unsigned char v);
    void PutWord(int offset, uint16_t v);
    void PutDword(int offset, uint32_t v);
    void PutBytes(int offset, const void* data, int width);
    void PutFill(int offset, char c, int width);
    void PutName(int offset, const CZwName& name);

    // Packet interfaces: one per packet class.
    class TPktInterface : public TBasePktInterface {
    public:
        virtual int Init(const std::string& locap, unsigned sender, unsigned receiver) = 0;
        // The class byte as a signed character.
        int GetType() const;

    protected:
        // Class byte at 0, zeros at 1 to 3.
        int InitClass(int cls);
        // The session header after the class: ids, LOCAP, terminal field, 9 0 24 80.
        void InitSessionHeader(const std::string& locap, unsigned sender, unsigned receiver);
    };

    template <class TYPE, int ARG_SIZE, int ARG_CLASS>
    class TIfaceClass : public TPktInterface {
    public:
        // A packet of ARG_SIZE zero bytes with a TYPE interface that holds its
        // only reference, initialised; null when anything failed.
        static TYPE* CreatePacketInterface(const std::string& locap, unsigned sender,
                                           unsigned receiver) {
            TYPE* iface = nullptr;
            CZwDtpPacket* packet = nullptr;
            try {
                packet = new CZwDtpPacket(ARG_SIZE);
                iface = new TYPE;
                iface->AttachPacket(packet);
                packet = nullptr;
                iface->Init(locap, sender, receiver);
                return iface;
            } catch (CZwPktException* e) {
                delete e;
            } catch (...) {
            }
            if (iface && iface->GetBuffer()) iface->ReleasePacketInterface();
            else delete iface;
            delete packet;
            return nullptr;
        }
        int Init(const std::string&, unsigned, unsigned) override {
            return InitClass(ARG_CLASS);
        }
        // REQUIRES: a packet is attached (the process ends otherwise).
        virtual int GetFullPacketSize() const {
            if (!this->m_pPacket) dtpFatal("GetFullPacketSize without a packet");
            return ARG_SIZE;
        }
    };

    template <class T, int CLASS>
    class TSessHdr : public TIfaceClass<T, 32, CLASS> {
    public:
        int Init(const std::string& locap, unsigned sender, unsigned receiver) override {
            this->InitClass(CLASS);
            this->InitSessionHeader(locap, sender, receiver);
            return 1;
        }
        uint32_t GetSenderId() const { return this->m_pPacket->DwordAt(4); }
        uint32_t GetReceiverId() const { return this->m_pPacket->DwordAt(8); }
    };

    template <class T, int CLASS>
    class THubTxHdr : public TIfaceClass<T, 64, CLASS> {
    public:
        uint32_t GetReceiverId() const { return this->m_pPacket->DwordAt(4); }
        void GetGroup(CZwName& name) const { this->m_pPacket->NameAt(24, name); }
        void GetForm(CZwName& name) const { this->m_pPacket->NameAt(32, name); }
    };

    class TOpen : public TSessHdr<TOpen, DTP_OPEN> {};
    class TAccept : public TSessHdr<TAccept, DTP_ACCEPT> {};
    class TReject : public TSessHdr<TReject, DTP_REJECT> {
    public:
        unsigned char GetReason() const { return m_pPacket->ByteAt(29); }
    };
    class TClose : public TSessHdr<TClose, DTP_CLOSE> {};

    class THello : public TIfaceClass<THello, 16, DTP_HELLODTP> {
    public:
        int Init(const std::string& locap, unsigned sender, unsigned receiver) override;
        void GetLocap(CZwName& name) const { m_pPacket->NameAt(8, name); }
    };

    class TPrst : public TIfaceClass<TPrst, 104, DTP_PRST> {
    public:
        int Init(const std::string& locap, unsigned sender, unsigned receiver) override;
        void SetUser(const std::string& unixUserId, const std::string& userId, unsigned char b60,
                     unsigned char b61, unsigned char b62, unsigned char b63);
        void SetTransaction(const std::string& transaction, const std::string* cda);
        void SetPidValue(int pidPool);

    private:
        bool HasRoom() const;
    };

    class TProk : public TIfaceClass<TProk, 20, DTP_PROK> {};
    class TMsgo : public TIfaceClass<TMsgo, 4, DTP_MSGO> {};

    class TPren : public TIfaceClass<TPren, 28, DTP_PREN> {
    public:
        int Init(const std::string& locap, unsigned sender, unsigned receiver) override;
        void SetReason(unsigned char reason) { m_pPacket->PutByte(20, reason); }
        uint32_t GetReceiverId() const { return m_pPacket->DwordAt(4); }
        unsigned char GetReason() const { return m_pPacket->ByteAt(20); }
        uint32_t GetCdaSize() const { return m_pPacket->DwordAt(24); }
        // Appends the returned CDA; throws code 2 when it runs past the packet.
        int GetCda(CBuffer& out) const;
    };

    class TMcso : public TIfaceClass<TMcso, 24, DTP_MCSO> {
    public:
        static const char m_gszMcsFunction[];
        int Init(const std::string& locap, unsigned sender, unsigned receiver) override;
        uint32_t GetReceiverId() const { return m_pPacket->DwordAt(4); }
        void OffsetToZatBuffer() { m_pPacket->SetOffset(24); }
        // Received: the MCS interface of the subpacket (TZatMsgo, TZatFree or
        // TZatScrFmt); throws code 4 for a function it does not understand.
        TMcsInterface* QueryMcsInterface();
        // For sending: 'I' screen input (TZatMsgi), 'F' format request (TZatScrFmt).
        TMcsInterface* CreateMcsInterface(char type);
        static TMcsInterface* CreateMcsInterface(CZwDtpPacket* packet, char type);
        static char GetMcsFunction(int code);
    };

    class THubTxRead : public THubTxHdr<THubTxRead, DTP_HUBTXREAD> {
    public:
        int Init(const std::string& locap, unsigned sender, unsigned receiver) override;
        void SetGroup(CZwName& group) { m_pPacket->PutName(24, group); }
        void SetForm(CZwName& form);
        // Writes the length words and the texts. A null or empty text is
        // absent, as is data that is null or shorter than 1 byte. Returns 0,
        // writing nothing, when a text or the data does not fit its 16-bit
        // length word; 1 otherwise.
        int SetValues(const char* text2, const char* text1, const char* text3, const char* data,
                      int dataLength);
    };

    class THubTxSend : public THubTxHdr<THubTxSend, DTP_HUBTXSEND> {
    public:
        // The view of the page (checked against the packet's bytes).
        tcpHTML GetHTML() const;
    };

private:
    int32_t m_nRefCount;
};

// View of a received HubTxSend packet from its byte 4 on: the form name,
// the header block and the page. Construction checks that both blocks lie
// inside the packet (CZwPktException 2 otherwise).
class tcpHTML {
public:
    explicit tcpHTML(const CZwDtpPacket& packet);
    const std::string& GetForm() const { return m_strForm; }
    uint16_t GetHeaderLength() const { return m_nHeaderLength; }
    uint16_t GetTextLength() const { return m_nTextLength; }
    const char* GetHeader() const { return m_pHeader; }
    const char* GetPage() const { return m_pPage; }

private:
    std::string m_strForm;
    uint16_t m_nHeaderLength;
    uint16_t m_nTextLength;
    const char* m_pHeader;
    const char* m_pPage;
};

#endif

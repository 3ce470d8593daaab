// MCS subpackets: the screen traffic carried by an MCSO packet from its
// byte 24 on, and the program snapshot record.
//
// Subpacket (offsets from the MCSO packet's class byte):
//   24 four u32 MCS ids   40 u16 function class   42 u16 function code
//   44 u16 parameter count   46 u16 total parameter length   48 parameters
// Each parameter: u16 length, u16 type, data. Types 0, 1 and 2 hold 1, 2
// and 4 bytes whatever the length word says; type 3 is a block.
//
// Reads are checked against the packet's bytes: a parameter that runs past
// them throws CZwPktException 2 (a heap pointer; the catcher deletes it).
#ifndef MCS_INTERFACE_H
#define MCS_INTERFACE_H

#include <cstdint>
#include <string>

#include "DtpPacket.h"
#include "KivMcsHdr.h"
#include "ZwBuffer.h"
#include "ZwName.h"

// The program snapshot (PIB): 128 bytes, or 156 with the extended fields
// (two texts and a YYMMDDhhmmss date). The gateway passes it through as an
// opaque block; this class reads and writes its stored layout.
class CKivSnapShot {
public:
    static constexpr int cm_nShortLength = 128;
    static constexpr int cm_nExtendedLength = 156;

    CKivSnapShot();
    virtual ~CKivSnapShot();

    void Initialize();
    // Appends the stored layout of the current length.
    void StoreInBuffer(CBuffer& buffer) const;
    // Reads the stored layout; below 156 bytes the extended fields are blank.
    void LoadFromBuffer(CBuffer& buffer, int length);
    static int GetLength() { return m_nLen; }
    static void SetExtendedMode(int on) { m_nLen = on ? cm_nExtendedLength : cm_nShortLength; }

    const CTime& GetDate() const { return m_date; }

private:
    static int m_nLen;   // class-wide: 128 or 156

    unsigned char m_abHead[8];
    std::string m_strText8, m_strText16, m_strText20;
    int32_t m_n28, m_n32;
    int16_t m_s36, m_s38;
    unsigned char m_ab40[7];
    unsigned char m_b47, m_b48, m_b49;
    char m_c50;
    unsigned char m_ab51[3];
    char m_ac54[3];
    unsigned char m_b57;
    int16_t m_as73[6];
    char m_c85;
    int16_t m_as86[2];
    std::string m_strText90;
    char m_c98;
    unsigned char m_ab99[9];
    char m_c108;
    unsigned char m_ab109[3];
    std::string m_strText112, m_strText120;
    CTime m_date;
};

// Base of the MCS views; attached to an MCSO packet like the packet interfaces.
class TMcsInterface : public TBasePktInterface {
public:
    struct CKivZatFuncParam {
        uint16_t m_nLength;
        uint16_t m_nType;
    };

    TMcsInterface();
    ~TMcsInterface() override;
    virtual char GetMcsType() = 0;

    int GetHeaderLength() const { return m_nHeaderLength; }
    void SetHeaderLength(int length) { m_nHeaderLength = length; }
    uint16_t GetParamCount() const { return m_nParamCount; }
    void SetParamCount(uint16_t count) { m_nParamCount = count; }

    void GetIds(unsigned ids[4]) const;
    void SetIds(const unsigned ids[4]);

    // Length, type and data offset (from the packet start) of parameter
    // `index`; false (after a log line) for an index outside the count.
    // The packet's read position is unchanged.
    bool GetParamInfo(int index, unsigned short& length, unsigned short& type, int& offset);
    // Reads one parameter head at the packet's read position and moves past it.
    void GetNextParamInfo(CKivZatFuncParam& param);

    // Append one parameter at the end of the packet; nothing before it changes.
    // Blocks longer than a 16-bit length are refused (0, nothing appended).
    int AddParam(const CBuffer& block);
    int AddParam(const std::string& text);
    int AddParam(const CKivMcsData& data);
    int AddParam(const CKivSnapShot& snapshot);
    int AddParam(int value);
    int AddParam(short value);

protected:
    // Writes the subpacket header at the header length (ids, class, code,
    // count, total), lengthening the packet to the parameter area.
    void WriteHeader(const unsigned ids[4], uint16_t fclass, uint16_t fcode, uint16_t count,
                     uint16_t total);
    // Appends parameter `index`'s data to out; false when it does not exist.
    bool AppendParam(int index, CBuffer& out);
    // Parameter `index` as a fixed-width text of its length.
    bool ParamText(int index, std::string& out);

    int m_nHeaderLength;
    uint16_t m_nParamCount;
};

// Received screen output: O, V or E.
class TZatMsgo : public TMcsInterface {
public:
    explicit TZatMsgo(char type) : m_cType(type) {}
    char GetMcsType() override { return m_cType; }

    bool GetSnapShot(CBuffer& out);
    bool GetSnapShot(CKivSnapShot& snapshot);
    bool GetMcsData(CBuffer& out);
    bool GetMcsData(CKivMcsData& data);
    bool GetFccMods(CBuffer& out);
    // -1, then the position of the first asterisk of parameter 3.
    bool GetCursorModIndex(int& index);
    bool GetErrorText(std::string& text);

private:
    char m_cType;
};

// Screen input, sent: the snapshot and the screen data.
class TZatMsgi : public TMcsInterface {
public:
    char GetMcsType() override { return 'I'; }
    virtual int Init(CKivSnapShot& snapshot, CKivMcsData& data, int id0, int id1, int id2, int id3);
    // Returns 0, writing nothing, when a block does not fit a 16-bit length.
    virtual int Init(const CBuffer& pib, const CBuffer& data, int id0, int id1, int id2, int id3);
};

// Screen-format request (sent) and reply (received).
class TZatScrFmt : public TMcsInterface {
public:
    static constexpr int cm_nDescriptionLength = 68;

    char GetMcsType() override { return 'S'; }
    virtual int Init(CKivSnapShot& snapshot, CKivMcsData& data, int id0, int id1, int id2, int id3);
    int Init(const CZwName& name, int id0, int id1, int id2, int id3);

    bool GetName(std::string& name);
    // Offset (from the packet start) and length of the format definition
    // after the 68-byte description; false when there is no definition.
    bool GetFormatOffset(int& offset, unsigned short& length);
    int GetFormatType();
    void GetFormatGroup(std::string& group);
    void GetFormatName(std::string& name);
    void GetFormatDescription(std::string& text);
    void GetFormatDate(CTime& date);
    int GetFormatLength();

private:
    // Parameter 1 when it holds at least the description: its data offset.
    bool Description(int& offset, unsigned short& length);
    void DescriptionText(int at, int width, std::string& out);
};

// Screen output with the function F (free): ignored by the protocol.
class TZatFree : public TMcsInterface {
public:
    char GetMcsType() override { return 'F'; }
};

#endif

// MCS screen data: the 20-byte header, the data that follows it, and the
// field-control modifications (FCC) that come with a screen.
//
// Header on the wire (numbers big-endian):
//   0 name (8, blank-padded)  8 terminal (4)  12 function  13 hold
//   14 size (u16)  16 status  17 filler  18 count (u16)
#ifndef KIV_MCS_HDR_H
#define KIV_MCS_HDR_H

#include <cstdint>

#include "ZwBuffer.h"
#include "ZwName.h"

class CKivMcsHdr {
public:
    static const int cm_nHeaderLength = 20;

    CKivMcsHdr();
    // Reads the 20 header bytes at the read position and advances past them.
    virtual void LoadFromBuffer(CBuffer& buffer, int length);
    // Appends the 20 header bytes.
    virtual void StoreInBuffer(CBuffer& buffer) const;
    virtual int GetLength() const;
    virtual ~CKivMcsHdr();

    const BasicSafeString& GetName() const { return m_strName; }
    const BasicSafeString& GetTerminal() const { return m_strTerminal; }
    char GetFunction() const { return m_cFunction; }
    char GetHold() const { return m_cHold; }
    uint16_t GetSize() const { return m_nSize; }
    char GetStatus() const { return m_cStatus; }
    char GetFiller() const { return m_cFiller; }
    uint16_t GetCount() const { return m_nCount; }

protected:
    // Appends the header with the given count.
    void StoreHeader(CBuffer& buffer, uint16_t count) const;

    BasicSafeString m_strName;
    BasicSafeString m_strTerminal;
    char m_cFunction;
    char m_cHold;
    uint16_t m_nSize;
    char m_cStatus;
    char m_cFiller;
    uint16_t m_nCount;
};

// A header together with its screen data.
class CKivMcsData : public CKivMcsHdr {
public:
    CKivMcsData();
    void LoadFromBuffer(CBuffer& buffer, int length) override;
    void StoreInBuffer(CBuffer& buffer) const override;
    int GetLength() const override;
    ~CKivMcsData() override;

    // Replaces n data bytes from offset on with the source's unread bytes
    // (blanks where the source is shorter) and sets the bookmark there.
    void SetData(const CBuffer& source, int offset, int n);
    // out: up to n bytes from offset, limited by count (or by the data's
    // length when all is set).
    void GetData(CBuffer& out, int offset, int n, int all) const;
    void EnableLastBookmark(bool on);
    const CBuffer& GetDataBuffer() const { return m_data; }

protected:
    unsigned char m_cFlags;  // bit 0: send only from the bookmark on
    int m_nBookmark;
    CBuffer m_data;
};

// Field-control modifications of one screen: two bytes per field
// (attribute, modifier), translated in place for the page renderer.  In a
// translated byte the high nibble marks which low-nibble bits carry a value.
class CZwFccMods {
public:
    CZwFccMods();
    virtual ~CZwFccMods();

    CBuffer& GetBuffer() { return m_mods; }
    const CBuffer& GetBuffer() const { return m_mods; }
    void Reset();
    int TranslateMods();

    bool InternalIsChanged(int mask, int field, int which) const;
    int InternalIsSet(int mask, int value, int field, int which) const;

    // View another buffer's unread bytes without copying (0: not attached).
    int Attach(CBuffer& buffer);
    void* Detach();

private:
    CBuffer m_mods;
    bool m_bAttached;
};

#endif

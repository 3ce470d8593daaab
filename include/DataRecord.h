// CDataRecord: a fixed-layout record of named items with COBOL-style
// pictures ("X(8)", "9(5)", "ZZ,ZZ9", ...), laid out one after the other,
// whose values are written into (and read from) a CBuffer holding the
// record.  Item names are lower-case.  An unknown name throws a
// CZwDataException* (code 3); the catcher deletes it.
#ifndef DATA_RECORD_H
#define DATA_RECORD_H

#include <map>
#include <stack>
#include <string>
#include <vector>

#include "ZwBuffer.h"
#include "ZwResult.h"

// Describes a record as a tree of item objects that know where a value sits and how it is written,
// while the bytes themselves stay in a CBuffer passed to each call. CDataRecord builds the layout
// through AddItem, BeginGroup and EndGroup, then looks an item up by name, and virtual SetValue
// and GetData calls let the item's class decide the format. With top-level items X(8), 9(5) and
// ZZ,ZZ9 in that order, the offsets are 0, 8 and 13 and the record length is 19.
class CGroupItem;

// Number punctuation used when numbers are edited.
struct CDataLocale {
    char decimalPoint = '.';
    char thousandsSep = ',';   // 0: none
    char currency = '$';
    static CDataLocale Current();
};

class CDataItem {
public:
    CDataItem(const char* name, int kind, unsigned int offset, unsigned int size);

    virtual unsigned int GetMaxOccurence() const { return m_nMaxOccurence; }
    virtual unsigned int GetMaxDefaultOccurence() const { return m_nMaxDefaultOccurence; }
    virtual void SetIndex(unsigned int index);
    // An item that is not a group answers 1 whatever was passed to SetIndex; CGroupItem overrides
    // this with its stored index.
    virtual unsigned int GetIndex() const { return 1; }
    // Changes the maximum alone: the default maximum, the size and the offsets of later items stay
    // as they were.
    virtual void SetMaxOccurence(unsigned int n) { m_nMaxOccurence = n; }
    virtual void SetValue(CBuffer* buffer, const std::string& value);
    // The parameter is unsigned, so an int of -1 arrives as 4294967295 where unsigned has 32 bits;
    // a sign can only travel through the text overload.
    virtual void SetValue(CBuffer* buffer, unsigned int value);
    // Virtual, because items are held as CDataItem pointers and deleting a derived item through
    // one needs its own destructor to run.
    virtual ~CDataItem();
    virtual void GetData(std::string& out, const CBuffer* buffer);
    virtual void GetDefault(std::string& out);

    const std::string& GetName() const { return m_strName; }
    unsigned int GetSize() const { return m_nSize; }
    unsigned int GetOffset() const { return m_nOffset; }
    int GetKind() const { return m_nKind; }
    bool IsTypeOf(int kind) const { return m_nKind == kind; }
    void SetDefault(const char* text);
    // Writing goes by this total offset, not by GetOffset, which returns the stored m_nOffset
    // alone.
    unsigned int CalculateTotalOffset() const;
    static char ConvertToCobolPositive(char ch);

protected:
    friend class CDataRecord;
    friend class CGroupItem;

    // Writes exactly m_nSize bytes at the item's total offset, lengthening
    // the buffer with zero bytes when it is shorter.
    void WriteBytes(CBuffer* buffer, const char* bytes);
    // The value blank-padded and cut to the item's size.
    void WriteText(CBuffer* buffer, const std::string& value);

    std::string m_strName;
    int m_nKind;
    unsigned int m_nOffset;
    // Width in bytes, which WriteBytes fills completely: an item of size 5 at total offset 8
    // covers bytes 8 to 12, so a shorter buffer grows to 13 bytes.
    unsigned int m_nSize;
    unsigned int m_nMaxOccurence;
    unsigned int m_nMaxDefaultOccurence;
    std::string m_strDefault;
    CDataLocale m_locale;
    CGroupItem* m_pParent;
    CDataItem* m_pNext;
    CDataItem* m_pFirstChild;
};

class CBinaryItem : public CDataItem {
public:
    CBinaryItem(const char* name, unsigned int offset, unsigned int size);
    void SetValue(CBuffer* buffer, const std::string& value) override;
    void SetValue(CBuffer* buffer, unsigned int value) override;
    void GetData(std::string& out, const CBuffer* buffer) override;
};

class CGroupItem : public CDataItem {
public:
    CGroupItem(const char* name, unsigned int offset, unsigned int count);
    void SetIndex(unsigned int index) override;
    unsigned int GetIndex() const override { return m_nIndex; }
    using CDataItem::SetValue;
    // Overriding one overload hides the other by C++ name lookup; the using-declaration above
    // keeps the unsigned form callable on a CGroupItem.
    void SetValue(CBuffer* buffer, const std::string& value) override;
    unsigned int GetCount(const CBuffer* buffer) const;

private:
    friend class CDataRecord;
    // Belongs to the layout and not to a CBuffer, so code that uses one record with several
    // buffers shares this index among them.
    unsigned int m_nIndex;
};

class CNumericItem : public CDataItem {
public:
    CNumericItem(const char* name, unsigned int offset, unsigned int size, int kind = '9');
    void SetValue(CBuffer* buffer, const std::string& value) override;
    void SetValue(CBuffer* buffer, unsigned int value) override;
    void GetData(std::string& out, const CBuffer* buffer) override;
};

class CEditedItem : public CNumericItem {
public:
    CEditedItem(const char* name, unsigned int offset, unsigned int size,
                const std::string& pattern, bool isSigned, bool currency);
    void SetValue(CBuffer* buffer, const std::string& value) override;
    void SetValue(CBuffer* buffer, unsigned int value) override;
    void GetData(std::string& out, const CBuffer* buffer) override;
    const std::string& GetPattern() const { return m_strPattern; }

private:
    bool m_bSigned;
    bool m_bCurrency;
    std::string m_strPattern;
};

class CTextItem : public CDataItem {
public:
    CTextItem(const char* name, int kind, unsigned int offset, unsigned int size);
    void SetValue(CBuffer* buffer, const std::string& value) override;
    void SetValue(CBuffer* buffer, unsigned int value) override;
};

class CAnyItem : public CTextItem {
public:
    CAnyItem(const char* name, unsigned int offset, unsigned int size);
};

class CUpperItem : public CTextItem {
public:
    CUpperItem(const char* name, unsigned int offset, unsigned int size, int kind = 'U');
    using CTextItem::SetValue;
    void SetValue(CBuffer* buffer, const std::string& value) override;
};

// Only text passes through this class's own override; an unsigned value still reaches the
// CTextItem version, as CUpperItem does not override it either.
class CAlphaItem : public CUpperItem {
public:
    CAlphaItem(const char* name, unsigned int offset, unsigned int size);
    using CUpperItem::SetValue;
    void SetValue(CBuffer* buffer, const std::string& value) override;
};

class CDataRecord {
public:
    CDataRecord();
    virtual ~CDataRecord();
    // A copy would hold the same raw item pointers as the original, group indexes included.
    CDataRecord(const CDataRecord&) = delete;
    CDataRecord& operator=(const CDataRecord&) = delete;

    void Empty();
    // The layout of the 20-byte MCS header: "mcs.name" ... "mcs.count".
    void InitializeRecord();

    // 1, or 0 when the picture is invalid (nothing added).
    int AddItem(const char* name, const char* picture, const char* defaultValue);
    // A binary item of size bytes.
    int AddItem(const char* name, int size);
    int BeginGroup(const char* name, int count);
    int EndGroup();
    void SetGroupIndex(unsigned int index, const char* name);
    unsigned int GetGroupIndex(const char* name);

    CDataItem* FindItem(const char* name, int kind = 0) const;
    CDataItem* GetFirstItem() const { return m_pFirst; }
    unsigned int GetRecordLength() const { return m_nRecordLength; }
    unsigned int GetGroupOffset() const;

    // Throw CZwDataException* on an unknown name (buffer unchanged).
    void SetValue(CBuffer* buffer, const char* name, unsigned int value);
    // Chosen when the value is text, since a character pointer does not convert to unsigned; a
    // numeric value selects the overload above.
    void SetValue(CBuffer* buffer, const std::string& name, const std::string& value);
    void GetStringValue(std::string& out, const CBuffer* buffer, const char* name,
                        bool trim, int* isText);

private:
    void Link(CDataItem* item);
    CDataItem* FindOrThrow(const std::string& name) const;

    unsigned int m_nRecordLength;
    // Holds one entry per name, so it cannot stand in for m_owned when every item must be reached.
    std::map<std::string, CDataItem*> m_items;
    std::vector<CDataItem*> m_owned;   // every item, in creation order
    CDataItem* m_pFirst;
    CDataItem* m_pLast;
    // Stacks let groups nest: the group opened last is the first to be closed.
    std::stack<std::string> m_groupNames;
    std::stack<unsigned int> m_groupStarts;
    std::stack<CGroupItem*> m_groupItems;
};

#endif

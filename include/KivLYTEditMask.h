// Edit mask of a numeric field: the picture of its digits ("Z" zero
// suppressed, "9" digit, "2" digit left blank when the value is blank), its
// separators (",.:/"), its decimal places, sign style and floating currency.
#ifndef KIV_LYT_EDIT_MASK_H
#define KIV_LYT_EDIT_MASK_H

#include "ZwName.h"

class CKivLYTEditMask {
public:
    enum EMNegative_t {
        LeadingMinus = 0,
        TrailingMinus = 1,
        Credit = 2,       // "CR"
        Debit = 3,        // "DB"
        Parentheses = 4,
        NoSign = 5,
    };

    CKivLYTEditMask() {}

    // Parses and normalises text; 1 for a valid mask, 0 otherwise (the
    // members are set in both cases; invalid characters become "?").
    int SetEditMaskText(const char* text, int parenthesesMustPair);
    BasicSafeString StripEditMaskText() const { return m_sMask; }
    // Replaces the picture as it stands, without parsing (simple masks that
    // follow a field's length).
    void SetStrippedText(const BasicSafeString& s) { m_sMask = s; }
    void DoStripEditMaskText();
    // The mask as shown: currency and sign marks around the picture.
    BasicSafeString GetEditMaskText() const { return Decorated(false); }
    // As shown, with blanks in place of the sign marks.
    BasicSafeString GetEditMaskTextForSave() const { return Decorated(true); }
    bool IsSimpleEditMask() const;

    void SetDecimalPoint(int n);
    int GetDecimalPoint() const { return m_nDecimalPoint; }
    void SetBlankWhenBlank(int b);
    int GetBlankWhenBlank() const { return m_bBlankWhenBlank; }
    char GetCurrentDigitType() const { return m_bBlankWhenBlank ? '2' : '9'; }
    void SetWhenNegative(EMNegative_t n) { m_eWhenNegative = n; }
    EMNegative_t GetWhenNegative() const { return m_eWhenNegative; }
    void SetFloatingCurrency(int f) { m_bFloatingCurrency = f; }
    int GetFloatingCurrency() const { return m_bFloatingCurrency; }
    int GetNumberOfDigits() const;
    int GetCobolLength() const { return GetNumberOfDigits(); }

    static int GetMaxDecPoint() { return 15; }
    static bool IsEditMaskDigitCharacter(char c) { return c == 'Z' || c == '9' || c == '2'; }
    static bool IsEditMaskCharacter(char c) {
        return IsEditMaskDigitCharacter(c) || c == ',' || c == '.' || c == ':' || c == '/';
    }

private:
    BasicSafeString Decorated(bool forSave) const;

    BasicSafeString m_sMask;
    EMNegative_t m_eWhenNegative = NoSign;
    int m_bFloatingCurrency = 0;
    int m_bBlankWhenBlank = 0;
    int m_nDecimalPoint = 0;
};

#endif

// CZwMCSConverter: the screen-format converter.  It reads an MCS
// screen-format definition (the host's reply, or a .t3z file) and writes
// the format's field table (<name>.t3i) and page template (<name>.htx) into
// its output directory.
//
// The gateway and the conversion command name a format's files with the
// same rule, GetFormatFileName, so that the template the gateway looks for
// is the one the converter wrote.
#ifndef ZW_MCS_CONVERTER_H
#define ZW_MCS_CONVERTER_H

#include <string>

#include "ZwName.h"

class CBuffer;
class CKivLYTFormat;

// Field-control-modification style of the generated pages: 0 none (the
// working mode), 1 limited, 2 full.
typedef int FccModsLevel;

class CZwMCSConverter {
public:
    CZwMCSConverter();
    virtual ~CZwMCSConverter();
    CZwMCSConverter(const CZwMCSConverter&) = delete;
    CZwMCSConverter& operator=(const CZwMCSConverter&) = delete;

    // Directory of the two files; a "/" is added when missing.  An empty
    // text leaves the files in the current directory.
    void SetOutputDirectory(const BasicSafeString& dir);
    void SetAdditionalHTMLFile(const BasicSafeString& file) { m_sAdditionalHtml = file; }
    void SetStylesheetFile(const BasicSafeString& file) { m_sStylesheet = file; }
    void SetFccModsStyle(FccModsLevel level);
    const BasicSafeString& GetOutputDirectory() const { return m_sOutputDir; }
    const BasicSafeString& GetAdditionalHTMLFile() const { return m_sAdditionalHtml; }
    const BasicSafeString& GetStylesheetFile() const { return m_sStylesheet; }
    CKivLYTFormat* GetFormat() const { return m_pFormat; }

    // Converts the definition at the buffer's read position (which ends
    // after it).  0; -2003 for a format name that cannot be a file name;
    // -2000 when a file could not be written (logged).  A definition the
    // reader cannot read ends the call with the reader's exception (int 0).
    int Convert(CBuffer& buffer);
    // Converts the definition held in a file: as above, and -2001 when the
    // file cannot be opened or any exception ends the conversion, -2002
    // when its bytes cannot be read.
    int Convert(const std::string& path);

    // The file name of a format's template or field table: the format name
    // up to its first white space, lower-cased, followed by ext.
    static BasicSafeString GetFormatFileName(const BasicSafeString& formatName, const char* ext);

private:
    BasicSafeString m_sOutputDir;
    BasicSafeString m_sAdditionalHtml;
    BasicSafeString m_sStylesheet;
    CKivLYTFormat* m_pFormat;
};

#endif

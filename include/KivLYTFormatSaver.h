// CKivLYTFormatSaver writes the files of one converted screen format: the
// field table (.t3i) and the page template (.htx) that the web page engine
// fills with each screen's data, and, as a facility of the classes, the
// format back as MCS field records.
//
// Fields are written in page order (row, then column); fields that start at
// the same position are all written, in the format's list order, so the
// field table lays the data fields out as the host's screen data does (a
// "#Problem" log line names the format and the position).  The n-th field
// of that order is "field_" n in the page and in the field table alike.
//
// Each file is written to a temporary file in its own directory and renamed
// into place, so a reader (another worker loading the template) never sees
// a half-written file; a failed open, write, close or rename is logged and
// reported as FormatGeneric (-2000).
#ifndef KIV_LYT_FORMAT_SAVER_H
#define KIV_LYT_FORMAT_SAVER_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include "KivLYTCollections.h"
#include "KivLYTFieldMeta.h"
#include "ZwBuffer.h"
#include "ZwName.h"

class CKivLYTFormat;
class CKivLYTFormatHdrPeeker;
class CKivLYTDrawableField;

// Writes content to path through a temporary file in the same directory
// and a rename; 0, or -2000 after a "#Problem" log line.
int ZwWriteFileAtomically(const std::string& path, const std::string& content);

class CKivLYTFormatSaver {
public:
    CKivLYTFormatSaver(CKivLYTFormat* format, const char* additionalHtml);
    ~CKivLYTFormatSaver();
    CKivLYTFormatSaver(const CKivLYTFormatSaver&) = delete;
    CKivLYTFormatSaver& operator=(const CKivLYTFormatSaver&) = delete;

    // Orders the fields, writes the .t3i file, then the .htx file.  0, or
    // -2000 when a file could not be written; without its field table the
    // template is not written either.
    int WriteZatwebFile(CKivLYTZatwebFilesInfo* filesInfo);
    void SortFields(int clone);
    int WriteT3IFile(CKivLYTZatwebFilesInfo* filesInfo);
    int WriteHTXFile(CKivLYTZatwebFilesInfo* filesInfo);
    // The page body: one table per screen row.
    void WriteHtmlFieldsTable3(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo);
    void WriteHTMLFKeyTable(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo, int indent);
    // The format designer's other page bodies: fields placed at their
    // character positions by a script, or one simple table of all fields.
    void WriteHtmlFieldsAbsPos(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo);
    void WriteHtmlFieldsSimpleTable(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo);
    // The current indent and text on a line; step < 0 lowers the indent
    // before writing, step > 0 raises it after.
    void WriteIndentedHtml(std::ostream& out, const BasicSafeString& text, int step);
    int CountFieldsWithHelp() const;

    // MCS field records of the sorted fields, appended to buf.
    void SaveFieldsIntoBuffer(CBuffer& buf);
    void SaveStartFields(CBuffer& buf);
    void SaveFieldIntoBuffer(CBuffer& buf, CKivLYTDrawableField* field);
    int GetSavedBytes() const { return m_nSavedBytes; }

    CKivLYTFormat* GetFormat() const { return m_pFormat; }
    CKivLYTFormatHdrPeeker* GetFormatHdr() const;
    const BasicSafeString& GetAdditionalHTMLFileName() const { return m_sAdditionalHtml; }
    void SetAdditionalHTMLFileName(const char* s) { m_sAdditionalHtml = s; }
    const CKivLYT::SetOfPointers_t& GetSortedFields() const { return m_sorted; }
    int GetFieldCount() const { return m_nFieldCount; }
    void SetFieldCount(int n) { m_nFieldCount = n; }
    const BasicSafeString& GetFieldHtmlStyle() const { return m_sFieldHtmlStyle; }
    void SetFieldHtmlStyle(const char* s) { m_sFieldHtmlStyle = s; }
    int GetHtmlInputElementFlag() const { return m_bHtmlInputElement; }
    void SetHtmlInputElementFlag(int b) { m_bHtmlInputElement = b; }
    int GetHtmlIndent() const { return m_nHtmlIndent; }
    void SetHtmlIndent(int n) { m_nHtmlIndent = n; }
    int GetHtmlDataCount() const { return m_nHtmlDataCount; }
    void SetHtmlDataCount(int n) { m_nHtmlDataCount = n; }
    int GetHtmlDataHeaderCount() const { return m_nHtmlDataHeaderCount; }
    void SetHtmlDataHeaderCount(int n) { m_nHtmlDataHeaderCount = n; }
    void SetHtmlDetailCount(int n) { m_nHtmlDetailCount = n; }
    int GetHtmlDetail() const { return m_bHtmlDetail; }
    void SetHtmlDetail(int b) { m_bHtmlDetail = b; }

private:
    void DeleteCopies();
    // Writes one field's piece with the saver's state set for it.
    void WriteFieldPiece(std::ostream& out, CKivLYTDrawableField* f, int number, int& dataCount, int indent,
                         int detail = 0);
    void WriteScript(std::ostream& out) const;
    // New-line records for the rows after the last one up to row.
    void SaveNewLines(CBuffer& buf, int row);
    void SaveSFSErrorField(CBuffer& buf, int row);
    bool IsSfsFormat() const;

    CKivLYTFormat* m_pFormat;
    BasicSafeString m_sAdditionalHtml;
    // Running state of the MCS record writer.
    int32_t m_nLastColumn = 0;
    int32_t m_nLastRow = 0;
    int32_t m_nLastLength = 0;
    int32_t m_nSavedBytes = 0;
    int32_t m_bCopies = 0;
    CKivLYT::SetOfPointers_t m_sorted;
    int32_t m_nFieldCount = 0;
    BasicSafeString m_sFieldHtmlStyle;
    int32_t m_bHtmlInputElement = 0;
    int32_t m_nHtmlIndent = 0;
    int32_t m_nHtmlDataCount = 0;
    int32_t m_nHtmlDataHeaderCount = 0;
    int32_t m_nHtmlDetailCount = 0;
    int32_t m_bHtmlDetail = 0;
};

#endif

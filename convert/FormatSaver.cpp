// The files of a converted screen format: the field table (.t3i) and the
// page template (.htx), each written whole through a temporary file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KivLYTFormat.h"
#include "KivLYTFormatSaver.h"
#include "ZwEscape.h"
#include "ZwResult.h"
#include "common/log.h"
#include "zpage/bounded_log.h"

namespace {

const char kSource[] = "FormatSaver";

void Asserted(int line) { logPrintf("%s Line %d Something asserted\n", kSource, line); }

// Takes the error number as an argument because cleanup calls may change errno before the message
// is written. The result is the error code itself, so a caller can log and return in one
// statement.
int Problem(const std::string& what, const std::string& path, int err) {
    logPrintf("#Problem: %s %s: %s\n", what.c_str(), path.c_str(), strerror(err));
    return FormatGeneric;
}

// Writes all of content to fd; false with errno set on failure.
bool WriteAll(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    // write may take only part of the data, so the loop goes on from where it stopped, and a call
    // interrupted by a signal is simply repeated. A write of zero bytes sets no errno, hence the
    // EIO, which gives the caller something to report.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// Attribute text for the field table: the XML special characters as
// entities, so that host text can never add attributes or elements.
std::string XmlEscaped(const BasicSafeString& s) { return MarkupEscaped(s); }

// Width in percent of k columns of a page W columns wide: the integer part,
// plus one when the fraction is above one half.
int Percent(int k, int width) {
    // On an 80-column page 3 columns are 3.75 percent and give 4, while 10 columns are 12.5 and
    // give 12, since exactly one half is not rounded up. The width must not be zero.
    double v = (double)k / width * 100.0;
    int whole = (int)v;
    return whole + (v - whole > 0.5 ? 1 : 0);
}

// Fields of HTML types 2 and 3 get no place in the page body, but they still use up a field
// number, which keeps the names in step with the field table.
bool InBody(const CKivLYTDrawableField* f) { return f->GetHtmlType() != 2 && f->GetHtmlType() != 3; }

// A negative count gives an empty string and not a huge length.
std::string Blanks(int n) { return std::string(n > 0 ? (size_t)n : 0, ' '); }

}  // namespace

// The content goes to a temporary file that is then renamed over path, so a reader finds either
// the old file or the complete new one. Returns 0, or FormatGeneric after logging the problem.
int ZwWriteFileAtomically(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file lies in the target's own directory, because rename works only within one
    // file system: "/a/b.htx" is written as "/a/.b.htx." plus six random characters.
    std::string temp = dir + "." + base + ".XXXXXX";
    // mkostemp writes the chosen name into its argument, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return Problem("creating", path, errno);
    // mkostemp creates the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    // The mask can only be read by setting it, so the old value is put back at once. With a mask
    // of 022 the file gets mode 0644.
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, content);
    // Saved before close, which may overwrite errno.
    int err = errno;
    // A write error can surface as late as close, so its result counts too, but it does not
    // replace an earlier error.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Only a completely written and closed file takes the target's place.
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // On failure the temporary file goes away and the target keeps its previous content.
        unlink(name.data());
        return Problem("writing", path, err);
    }
    return 0;
}

CKivLYTFormatSaver::CKivLYTFormatSaver(CKivLYTFormat* format, const char* additionalHtml)
    : m_pFormat(format), m_sAdditionalHtml(additionalHtml) {}

CKivLYTFormatSaver::~CKivLYTFormatSaver() { DeleteCopies(); }

void CKivLYTFormatSaver::DeleteCopies() {
    // m_bCopies tells who owns the fields in m_sorted. When it is not set they belong to the
    // format, and deleting them here would leave the format with dead pointers.
    if (!m_bCopies)
        return;
    m_bCopies = 0;
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p)
        delete m_sorted.GetAtPos(p);
    // The set has to be emptied as well, since its pointers now lead nowhere.
    m_sorted.Clear();
}

CKivLYTFormatHdrPeeker* CKivLYTFormatSaver::GetFormatHdr() const {
    return m_pFormat ? m_pFormat->GetHdrPeeker() : nullptr;
}

// Fills m_sorted, which the writing methods walk, in the set's own order. With clone set it holds
// copies that this saver owns and deletes; otherwise it holds the format's own fields.
void CKivLYTFormatSaver::SortFields(int clone) {
    DeleteCopies();
    // DeleteCopies leaves a set of borrowed fields as it is, so it is emptied here before it is
    // filled again.
    m_sorted.Clear();
    if (!m_pFormat)
        return;
    for (int i = 0; i < m_pFormat->GetFieldCount(); ++i) {
        CKivLYTDrawableField* f = m_pFormat->GetFieldByIdx(i);
        if (!clone) {
            m_sorted.Insert(f);
            continue;
        }
        CKivLYTDrawableField* copy = f->Clone();
        // A copy the set refuses has no other owner and must be deleted at once.
        if (!m_sorted.Insert(copy))
            delete copy;
    }
    if (clone)
        m_bCopies = 1;

    // A format that starts two fields at one place is probably not what its
    // designer meant; every field still gets its place in the screen data.
    // The host's format may do so all over its screen: the first few places
    // are named, the rest counted.
    zpage_internal::BoundedLog log("conversion", zpage_internal::kCompileLinesOfAKind);
    const CKivLYTDrawableField* previous = nullptr;
    bool reported = false;
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p) {
        const CKivLYTDrawableField* f = m_sorted.GetAtPos(p);
        // Comparing with the previous field is enough, as the sorted order puts fields of one
        // place next to each other. Of three fields at the same place only the second is reported;
        // reported holds the message back for the third and is reset when the place changes.
        bool same = previous && previous->GetRow() == f->GetRow() && previous->GetColumn() == f->GetColumn();
        if (same && !reported)
            zpage_internal::logBounded("Problem: format %s: more than one field at row %d column %d\n",
                                       m_pFormat->GetFormatName().c_str(), f->GetRow() + 1, f->GetColumn() + 1);
        reported = same;
        previous = f;
    }
}

// Runs the whole conversion of one format: sort the fields, write the field table, then the
// template. Returns 0 or the first error.
int CKivLYTFormatSaver::WriteZatwebFile(CKivLYTZatwebFilesInfo* filesInfo) {
    if (!m_pFormat)
        Asserted(__LINE__);
    if (!filesInfo)
        Asserted(__LINE__);
    if (!m_pFormat || !filesInfo)
        return FormatGeneric;
    // Both files rest on this one order, since the names of the data fields depend on the position
    // in it.
    SortFields(0);
    // The field table goes first: a template is only put in place once the
    // table it reads its form back through is there.
    int r = WriteT3IFile(filesInfo);
    // After a failed table the template is not written, so the one already there stays in place.
    if (r != 0)
        return r;
    return WriteHTXFile(filesInfo);
}

int CKivLYTFormatSaver::WriteT3IFile(CKivLYTZatwebFilesInfo* filesInfo) {
    // An empty path means that no field table is wanted, which counts as success.
    if (!filesInfo || filesInfo->GetT3IPath().empty())
        return 0;
    std::string out;
    int n = 1;
    bool opened = false;
    // n goes up for every field, also for those skipped below without a mask, because the page
    // numbers its fields in the same way.
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p, ++n) {
        CKivLYTDrawableField* f = m_sorted.GetAtPos(p);
        BasicSafeString mask = CKivLYTDrawableFieldMeta::GetFieldPicAX9(f);
        if (mask.empty())
            continue;
        // The record element is opened with the first field that has a mask. A format without such
        // fields gets an empty file, not an empty record.
        if (!opened)
            out += "<record type=\"main\">\n";
        opened = true;
        out += "    <field name=\"" + XmlEscaped(CKivLYTDrawableFieldMeta::GetFieldNameCStyle(f, n)) +
               "\" mask=\"" + XmlEscaped(mask) + "\"";
        // Only this class and those derived from it have a default text, so the kind must be
        // checked before the cast.
        if (f->IsKindOf(&CKivLYTDataErrorField::classCKivLYTDataErrorField)) {
            const BasicSafeString& def = static_cast<CKivLYTDataErrorField*>(f)->GetDefaultText();
            if (!def.empty())
                out += " default=\"" + XmlEscaped(def) + "\"";
        }
        out += "/>\n";
    }
    if (opened)
        out += "</record>\n";
    return ZwWriteFileAtomically(filesInfo->GetT3IPath(), out);
}

// Writes the script functions that the page's events call. The detail-record length goes into the
// text, so the page body, which determines it, has to be written first.
void CKivLYTFormatSaver::WriteScript(std::ostream& out) const {
    // DoFKEY turns a key number from 0 to 22 into one character of the status, 12 becoming "C",
    // and ignores other numbers. FilterInput lets characters below the blank pass, so that control
    // keys go on working in filtered fields. The lines with a backslash and brace, and the
    // conditional comments, are filled in when the template is served.
    static const char* const kScript[] = {
        "function DoFKEY(formName, nKey) {",
        "    if (nKey >= 0 && nKey <= 22) {",
        "        formName.McsStatus.value = \"0123456789ABCDEFGHIJKLM\".charAt(nKey);",
        "        BeforeXmit();",
        "        formName.submit();",
        "    }",
        "}",
        "",
        "function OnBodyLoad() {",
        "<!--#if expr=\"mcs.activefield ne ''\"-->",
        "        document.\\{mcs.name}.\\{mcs.activefield}.focus()",
        "<!--#endif-->",
        "}",
        "",
        "function DoXMIT(formName, nCount, nRecord) {",
        "    if (nRecord <= 0)",
        "        formName.McsCount.value = nCount;",
        "    else",
        nullptr,   // the detail-record line
        "    BeforeXmit();",
        "    formName.submit();",
        "}",
        "",
        "function EnableFilter(toupper, alpha, numeric) {",
        "    gToUpper = toupper;",
        "    gAlpha = alpha;",
        "    gNumeric = numeric;",
        "    gFilter = true;",
        "}",
        "",
        "function DisableFilter(fld) {",
        "    if (gToUpper)",
        "        fld.value = fld.value.toUpperCase();",
        "    gFilter = false;",
        "}",
        "",
        // A form sent while an upper-case field still has the focus (a
        // function key, Enter) sends that field upper-cased too.
        "function BeforeXmit() {",
        "    if (gFilter && document.activeElement)",
        "        DisableFilter(document.activeElement);",
        "}",
        "",
        "function FilterInput(e) {",
        "    if (!gFilter)",
        "        return true;",
        "    var c = document.layers ? String.fromCharCode(e.which) : String.fromCharCode(event.keyCode);",
        "    if (gAlpha && c >= \" \" && !((c >= \"a\" && c <= \"z\") || (c >= \"A\" && c <= \"Z\")))",
        "        return false;",
        "    if (gNumeric && c >= \" \" && \"0123456789-$.,\".indexOf(c) < 0)",
        "        return false;",
        "    if (gToUpper && !document.layers)",
        "        event.keyCode = c.toUpperCase().charCodeAt(0);",
        "    return true;",
        "}",
        "",
    };
    // The null entry marks the place of the one line with a computed value. With a detail length
    // of 20, a count of 100 and record 3 it gives 100 + (3 - 1) * 20 = 140. Empty entries become
    // empty lines without indentation.
    for (const char* line : kScript) {
        if (!line)
            out << "                    formName.McsCount.value = nCount + (nRecord - 1) * " << m_nHtmlDetailCount
                << ";\n";
        else if (!*line)
            out << "\n";
        else
            out << Blanks(12) << line << "\n";
    }
}

// Builds the template in memory and writes it in one go, so a failure on the way leaves no partial
// page. An empty path means that no template is wanted.
int CKivLYTFormatSaver::WriteHTXFile(CKivLYTZatwebFilesInfo* filesInfo) {
    if (!m_pFormat || !filesInfo) {
        Asserted(__LINE__);
        return FormatGeneric;
    }
    if (filesInfo->GetHTXPath().empty())
        return 0;
    BasicSafeString title;
    // The search runs to the end, so with several fields of type 1 the last one gives the title;
    // with none the title is empty.
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p)
        if (m_sorted.GetAtPos(p)->GetHtmlType() == 1)
            title = m_sorted.GetAtPos(p)->GetText();

    // The body first: it settles the detail-record length the script uses.
    std::ostringstream body;
    // An unlisted page type leaves the body empty, and the page then holds only the frame and the
    // hidden status elements.
    switch (m_pFormat->GetZatwebFileHTMLType()) {
    case CKivLYTFormat::RowTables: WriteHtmlFieldsTable3(body, filesInfo); break;
    case CKivLYTFormat::AbsolutePositions: WriteHtmlFieldsAbsPos(body, filesInfo); break;
    case CKivLYTFormat::SimpleTable: WriteHtmlFieldsSimpleTable(body, filesInfo); break;
    default: break;
    }

    std::ostringstream out;
    out << "<HTML>\n    <HEAD>\n        <SCRIPT LANGUAGE=JAVASCRIPT>\n\n"
        << "            var gFilter = false;\n            var gToUpper, gAlpha, gNumeric;\n\n";
    WriteScript(out);
    out << "            if (document.layers)\n                document.captureEvents(Event.KEYPRESS);\n\n"
        << "            document.onkeypress = FilterInput\n"
        << "            document.onsubmit = BeforeXmit\n\n"
        << "        </SCRIPT>\n"
        << "        <TITLE>" << title << "</TITLE>\n";
    if (m_pFormat->GetHtmlUseStyleSheet() && !m_pFormat->GetHtmlStyleSheetPath().empty())
        out << "        <LINK REL=\"stylesheet\" HREF=\"" << m_pFormat->GetHtmlStyleSheetPath()
            << "\" TYPE=\"text/css\">\n";
    else
        out << "        <STYLE>\n            .ERROR { color:#FF0000;font-style:italic; }\n        </STYLE>\n";
    out << "    </HEAD>\n    <BODY onload=\"OnBodyLoad()\">\n"
        << "        <FORM NAME=\"\\{mcs.name}\" METHOD=\"POST\" ACTION=\"zatweb?sid=\\{sid}&pib.transaction="
           "\\{pib.transaction}&pib.locap=\\{pib.locap}&mcs.name=\\{mcs.name}&mcs.filler=\\{mcs.filler}\">\n";
    out << body.str();
    // Size and count both start with the total data length. The script replaces the count when a
    // DoXMIT button is used and the status when a function key is, so a plain submit sends the
    // full length and a blank status.
    int total = m_pFormat->GetTotalLengthOfDataFields();
    out << "            <INPUT TYPE=HIDDEN NAME=\"McsStatus\" VALUE=\" \">\n"
        << "            <INPUT TYPE=HIDDEN NAME=\"McsSize\" VALUE=\"" << total << "\">\n"
        << "            <INPUT TYPE=HIDDEN NAME=\"McsCount\" VALUE=\"" << total << "\">\n";
    if (!m_sAdditionalHtml.empty()) {
        // The file is copied as it stands, in binary mode so that its line ends are kept. If it
        // cannot be opened, the page is written without it.
        std::ifstream add(m_sAdditionalHtml, std::ios::binary);
        if (add) {
            out << "    <!-- Following is a contents of the file " << m_sAdditionalHtml << " -->\n"
                << std::string(std::istreambuf_iterator<char>(add), std::istreambuf_iterator<char>()) << "\n"
                << "    <!-- End of a  contents of the file " << m_sAdditionalHtml << " -->\n";
        }
    }
    out << "        </FORM>\n\n    </BODY>\n</HTML>\n";
    return ZwWriteFileAtomically(filesInfo->GetHTXPath(), out.str());
}

// Lays out each screen row as a table of its own, so that the column widths of one row do not
// affect the next. A format without fields gets nothing, not even the function keys.
void CKivLYTFormatSaver::WriteHtmlFieldsTable3(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo) {
    if (m_sorted.Empty())
        return;
    const int width = m_pFormat ? m_pFormat->GetFormatWidth() : 80;
    m_nHtmlDataHeaderCount = 0;
    m_nHtmlDetailCount = 0;
    int fieldNumber = 1, dataCount = 0, previousRow = 0;

    std::vector<CKivLYTDrawableField*> fields;
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p)
        fields.push_back(m_sorted.GetAtPos(p));

    for (size_t start = 0; start < fields.size();) {
        // The fields of one screen row; fields without a cell count for
        // their number only.
        if (!InBody(fields[start])) {
            ++start;
            ++fieldNumber;
            continue;
        }
        // The group reaches up to the next body field on another row. Fields without a cell in
        // between are taken along, so that the second pass can count them.
        int row = fields[start]->GetRow();
        size_t end = start;
        while (end < fields.size() && (!InBody(fields[end]) || fields[end]->GetRow() == row))
            ++end;
        std::vector<CKivLYTDrawableField*> group;
        for (size_t i = start; i < end; ++i)
            if (InBody(fields[i]))
                group.push_back(fields[i]);

        // Each skipped screen row becomes one line break: from row 2 to row 5 there are two, for
        // rows 3 and 4.
        for (int r = previousRow + 1; r < row; ++r)
            out << "                <BR>\n";
        previousRow = row;
        out << "            <TABLE>\n";

        // The widths are worked out ahead of the cells, one column for each gap and one for each
        // field. The last field takes what is left of 100 percent, but at least 1, which absorbs
        // the rounding. At width 80, fields of length 10 at column 0 and length 5 at column 20
        // give 12, 12 for the gap, and 76.
        int p = 0, sum = 0;
        for (size_t i = 0; i < group.size(); ++i) {
            int col = group[i]->GetColumn(), len = group[i]->GetLength();
            if (p < col) {
                int w = Percent(col - p, width);
                sum += w;
                out << "                <COL WIDTH=\"" << w << "%\">\n";
            }
            int w = i + 1 == group.size() ? std::max(1, 100 - sum) : Percent(len, width);
            sum += w;
            out << "                <COL WIDTH=\"" << w << "%\">\n";
            p = col + len;
        }

        // The second pass starts from column 0 again and repeats the same gap test, so the cells
        // match the column elements one for one.
        p = 0;
        // The number is raised in the loop header, so that it also counts the fields passed over
        // by continue.
        for (size_t i = start; i < end; ++i, ++fieldNumber) {
            CKivLYTDrawableField* f = fields[i];
            if (!InBody(f))
                continue;
            int col = f->GetColumn(), len = f->GetLength();
            if (p < col) {
                out << "                <TD>";
                for (int k = p; k < col; ++k)
                    out << "&nbsp;";
                out << "</TD>\n";
            }
            out << "                <TD>\n";
            WriteFieldPiece(out, f, fieldNumber, dataCount, 36);
            out << "                </TD>\n";
            p = col + len;
        }
        out << "            </TABLE>\n";
        start = end;
    }
    WriteHTMLFKeyTable(out, filesInfo, 12);
}

// Hands one field to its WriteHtml after setting the number, running data length, detail flag and
// indent that the field reads back from this saver. They have to be set anew for each field, or it
// would be written with its predecessor's values.
void CKivLYTFormatSaver::WriteFieldPiece(std::ostream& out, CKivLYTDrawableField* f, int number, int& dataCount,
                                         int indent, int detail) {
    SetFieldCount(number);
    // Only data and numeric fields add to the length. It is raised before the piece is written, so
    // the count a field sees includes the field itself.
    CKivLYTDrawableFieldMeta::FieldType_t kind = CKivLYTDrawableFieldMeta::GetType(f);
    if (kind == CKivLYTDrawableFieldMeta::Data || kind == CKivLYTDrawableFieldMeta::Numeric)
        dataCount += f->GetCobolLength();
    SetHtmlDataCount(dataCount);
    SetHtmlDetail(detail);
    SetHtmlIndent(indent);
    f->WriteHtml(out, *this);
}

// Writes one button for each function key of the map, in the map's order; without a map or keys it
// writes nothing.
void CKivLYTFormatSaver::WriteHTMLFKeyTable(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo, int indent) {
    if (!filesInfo || filesInfo->GetFKeyMapSize() == 0)
        return;
    std::string I = Blanks(indent);
    out << I << "<TABLE WIDTH=\"100%\" CLASS=\"FKEY_TABLE\">\n" << I << "    <TR>\n" << I << "        <TD>\n";
    CKivLYTZatwebFilesInfo::FKeyMapPos_t pos = filesInfo->FKeyMapStartPos();
    for (; !filesInfo->FKeyMapIsPosAtEnd(pos); filesInfo->FKeyMapNextPos(pos))
        out << I << Blanks(12) << "<INPUT CLASS=\"FKEY\" TYPE=BUTTON TITLE=\"" << filesInfo->GetToolTipFromPos(pos)
            << "\" VALUE=\"" << filesInfo->GetLabelFromPos(pos) << "\" onClick=\""
            << filesInfo->GetFKeyStringForHTML(filesInfo->GetNameFromPos(pos)) << "\">\n";
    out << I << "        </TD>\n" << I << "    </TR>\n" << I << "</TABLE>\n";
}

int CKivLYTFormatSaver::CountFieldsWithHelp() const {
    int n = 0;
    // The format is tested in the loop condition, so a saver without one simply counts 0.
    for (int i = 0; m_pFormat && i < m_pFormat->GetFieldCount(); ++i)
        if (!m_pFormat->GetFieldByIdx(i)->GetHelpId().empty())
            ++n;
    return n;
}

// --- the format designer's other page bodies ------------------------------------------------

void CKivLYTFormatSaver::WriteIndentedHtml(std::ostream& out, const BasicSafeString& text, int step) {
    // A closing tag moves out before it is written and an opening tag moves in afterwards, so that
    // a pair lines up: from indent 12, "<TABLE>" with 4 is written at 12 and leaves 16, and
    // "</TABLE>" with -4 is written at 12 again.
    if (step < 0)
        m_nHtmlIndent = std::max(0, m_nHtmlIndent + step);
    out << Blanks(m_nHtmlIndent) << text << "\n";
    if (step > 0)
        m_nHtmlIndent += step;
}

// Writes each field into a hidden, absolutely positioned span and lets a script in the page move
// the spans to their screen positions, because the size of a character is known only in the
// browser.
void CKivLYTFormatSaver::WriteHtmlFieldsAbsPos(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo) {
    static const char kMeasure[] = "Wait_for_the_page_to_be_loaded...";
    out << "            <DIV STYLE=\"font-family:monospace; position:relative\">\n"
        << "                <SPAN ID=\"Measure\" STYLE=\"visibility:hidden; position:absolute\">" << kMeasure
        << "</SPAN>\n";
    struct Placed {
        int number, row, column, input;
    };
    std::vector<Placed> placed;
    // The style is held by the saver and read by the data fields, so the caller's value is kept
    // here and put back after the loop.
    const BasicSafeString style = m_sFieldHtmlStyle;
    SetFieldHtmlStyle("STYLE='font-family:monospace; font-size:0.9em'");
    int number = 1, dataCount = 0, previousRow = 0;
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p, ++number) {
        CKivLYTDrawableField* f = m_sorted.GetAtPos(p);
        if (!InBody(f))
            continue;
        // One comment line marks each screen row passed, so rows without fields can be seen in the
        // page source too.
        for (int r = previousRow; r < f->GetRow(); ++r)
            out << "            <!-- Next row -->\n";
        previousRow = f->GetRow();
        out << "                <SPAN ID=\"F" << number << "\" STYLE=\"visibility:hidden; position:absolute\">\n";
        // Cleared for each field, since a data field only sets the flag; otherwise every field
        // after the first input would count as one.
        SetHtmlInputElementFlag(0);
        WriteFieldPiece(out, f, number, dataCount, 20);
        out << "                </SPAN>\n";
        placed.push_back({number, f->GetRow(), f->GetColumn(), GetHtmlInputElementFlag()});
    }
    SetFieldHtmlStyle(style.c_str());
    out << "            </DIV>\n            <DIV ID=\"FKeys\" STYLE=\"visibility:hidden; position:absolute\">\n";
    WriteHTMLFKeyTable(out, filesInfo, 16);
    // The measuring span holds a text of known length in the page's fixed-width font, so its width
    // divided by that length is the width of one character; sizeof counts the closing zero, hence
    // the minus one. Rows are set one and a half character heights apart, and a span becomes
    // visible only once it is placed.
    out << "            </DIV>\n"
        << "            <SCRIPT LANGUAGE=JAVASCRIPT>\n"
        << "                var gMeasure = document.getElementById(\"Measure\");\n"
        << "                var gCharWidth = gMeasure.offsetWidth / " << (sizeof kMeasure - 1) << ";\n"
        << "                var gCharHeight = gMeasure.offsetHeight;\n"
        << "                function Place(id, column, row, adjust) {\n"
        << "                    var s = document.getElementById(id);\n"
        << "                    s.style.left = (gCharWidth * column - adjust) + \"px\";\n"
        << "                    s.style.top = (gCharHeight * row * 1.5 - adjust) + \"px\";\n"
        << "                    s.style.visibility = \"visible\";\n"
        << "                }\n";
    // Input elements move 2 pixels left and up. At 8 pixels a character, an input at column 10
    // lands at 78 and plain text at 80.
    for (const Placed& p : placed)
        out << "                Place(\"F" << p.number << "\", " << p.column << ", " << p.row << ", "
            << (p.input ? 2 : 0) << ");\n";
    // The function keys go one row below the last field placed.
    out << "                Place(\"FKeys\", 0, " << previousRow + 1 << ", 0);\n"
        << "            </SCRIPT>\n";
}

// Puts the fields into one table in sorted order, ignoring screen positions: the fields' own
// settings decide where rows, cells and the nested detail table begin and end.
void CKivLYTFormatSaver::WriteHtmlFieldsSimpleTable(std::ostream& out, CKivLYTZatwebFilesInfo* filesInfo) {
    m_nHtmlIndent = 12;
    WriteIndentedHtml(out, "<TABLE>", 4);
    int number = 1, dataCount = 0, detail = 0;
    bool inRow = false, inCell = false;
    m_nHtmlDataHeaderCount = 0;
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p, ++number) {
        CKivLYTDrawableField* f = m_sorted.GetAtPos(p);
        // A begin mark inside an open detail section is ignored, so sections do not nest.
        if (f->GetHtmlBeginDetail() && !detail) {
            // A detail section: its fields repeat as records of a nested table.
            WriteIndentedHtml(out, "<TR>", 4);
            WriteIndentedHtml(out, "<TD>", 4);
            WriteIndentedHtml(out, "<TABLE CLASS=\"DETAIL_TABLE\">", 4);
            // Taken before the field's own length is added, so it covers just the data ahead of
            // the first detail field.
            m_nHtmlDataHeaderCount = dataCount;
            detail = 1;
        }
        if (!inRow)
            WriteIndentedHtml(out, "<TR>", 4);
        if (!inCell)
            WriteIndentedHtml(out, "<TD>", 4);
        inRow = inCell = true;
        WriteFieldPiece(out, f, number, dataCount, m_nHtmlIndent, detail);
        // Fields kept with the next one share its row, in a new cell when
        // the next one asks for it.
        CKivLYT::SetOfPointers_t::Pos_t next = p;
        ++next;
        // At the end of the set this is true, and the test below then stops before it reads a
        // field past the last one.
        bool lastOfRow = !f->GetHtmlKeepWithNext() || m_sorted.IsPosAtEnd(next);
        if (lastOfRow || m_sorted.GetAtPos(next)->GetHtmlNewTableCell()) {
            WriteIndentedHtml(out, "</TD>", -4);
            inCell = false;
        }
        if (lastOfRow) {
            WriteIndentedHtml(out, "</TR>", -4);
            inRow = false;
        }
        // The end mark is looked at after the field is written, so the marked field still belongs
        // to the section. With 30 bytes ahead of the section and 50 now, one record is 20 long,
        // the value WriteScript puts into DoXMIT.
        if (f->GetHtmlEndDetail() && detail) {
            WriteIndentedHtml(out, "</TABLE>", -4);
            WriteIndentedHtml(out, "</TD>", -4);
            WriteIndentedHtml(out, "</TR>", -4);
            m_nHtmlDetailCount = dataCount - m_nHtmlDataHeaderCount;
            detail = 0;
        }
    }
    // The function keys get a last row of the outer table, which is written even when the key
    // table itself stays empty.
    WriteIndentedHtml(out, "<TR>", 4);
    WriteIndentedHtml(out, "<TD>", 4);
    WriteHTMLFKeyTable(out, filesInfo, m_nHtmlIndent);
    WriteIndentedHtml(out, "</TD>", -4);
    WriteIndentedHtml(out, "</TR>", -4);
    WriteIndentedHtml(out, "</TABLE>", -4);
}

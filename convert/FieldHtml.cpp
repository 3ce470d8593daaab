// Page pieces of the drawable fields.
//
// The page writer asks each field for its piece of the template: WriteHtml
// picks the text, style and length that the field passes, and
// GenerateHtmlTypeField lays out the piece of the field's HTML type.
// Headings, tokens, security markers and error areas become a span; data
// and numeric fields become input elements named after their field-table
// entry, at the FCC-modification levels 1 and 2 wrapped in template
// conditionals on the modifications the host sends with the screen.
#include <ostream>
#include <string>

#include "KivLYTDrawableField.h"
#include "KivLYTFieldMeta.h"
#include "KivLYTFormatSaver.h"

namespace {

// Text for the page: control characters become blanks, "&", "<" and ">"
// entities.  Host text (headings) also gets its backslashes written as an
// entity, so that it can never turn into a template reference; the tokens
// the converter writes itself keep theirs.
std::string PageText(const BasicSafeString& text, bool hostText) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The cast keeps bytes from 0x80 up out of the control range; where char is signed they
        // would be negative, so below 0x20, and come out as blanks.
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u == 0x7F)
            out += ' ';
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\\' && hostText)
            out += "&#92;";
        else
            out += c;
    }
    return out;
}

// The words end up as arguments of the EnableFilter script call, so they have to be JavaScript
// literals.
const char* Bool(bool b) { return b ? "true" : "false"; }

// The values one piece is assembled from.
struct Piece {
    std::string I, H, S, C, T, L, X, P, filter;
    std::string out;

    void Line(const std::string& s) { out += s + "\n"; }
    // The input element of the data fields (type = TEXT or PASSWORD).
    std::string Input(const std::string& type) const {
        return "<INPUT" + S + C + " TYPE=" + type + " onfocus=\"javascript:EnableFilter(" + filter +
               ")\" onblur=\"javascript:DisableFilter(this)\" NAME=\"" + T + "\" SIZE=" + L +
               " MAXLENGTH=" + L + " VALUE=\"\\{" + T + "}\">";
    }
    // Posts the value of a field that the page shows as plain text, since a span sends nothing
    // with the form.
    std::string Hidden() const { return "<INPUT" + S + " TYPE=HIDDEN NAME=\"" + T + "\" VALUE=\"\\{" + T + "}\">"; }
    std::string If(const std::string& expr) const { return "<!--#if expr = \"" + expr + "\"-->"; }
    std::string Fcc(const std::string& attr) const { return "mcs.fccmods[" + X + "]." + attr; }
};

}  // namespace

// The piece replaces whatever out held and is empty for a type without one. For data and numeric
// fields text is the field-table name, which serves both as the element's name and as the template
// reference to its value; it is not the field's own text.
void CKivLYTDrawableField::GenerateHtmlTypeField(const BasicSafeString& text, const BasicSafeString& style,
                                                 int length, int dataCount, int detail, int indent,
                                                 BasicSafeString& out) {
    CKivLYTDrawableFieldMeta::FieldType_t kind = CKivLYTDrawableFieldMeta::GetType(this);
    bool hostText = kind != CKivLYTDrawableFieldMeta::Special && kind != CKivLYTDrawableFieldMeta::Error &&
                    kind != CKivLYTDrawableFieldMeta::Data && kind != CKivLYTDrawableFieldMeta::Numeric;
    Piece p;
    p.T = PageText(text, hostText);

    bool upper = false, alpha = false, numeric = false;
    if (kind == CKivLYTDrawableFieldMeta::Data) {
        BasicSafeString own = GetText();
        // The first character of a data field's own text picks the filter: "A" gives
        // true,true,false (upper case, letters only), "X" gives false,false,false, and an empty
        // text or any other character gives true,false,false. Numeric fields get false,false,true.
        upper = own.empty() || own[0] != 'X';
        alpha = !own.empty() && own[0] == 'A';
    } else if (kind == CKivLYTDrawableFieldMeta::Numeric) {
        numeric = true;
    }
    p.filter = std::string(Bool(upper)) + "," + Bool(alpha) + "," + Bool(numeric);
    bool nonDisplay = GetColor() == CKivLYTColor(1);

    // A negative indent has to be caught here, as the conversion to size_t would turn it into a
    // huge length.
    p.I.assign(indent > 0 ? (size_t)indent : 0, ' ');
    p.L = std::to_string(length);
    // The fallbacks chain: without a name of its own the field uses text, and without a
    // description it uses that name.
    BasicSafeString htmlName = m_sHtmlName.empty() ? text : m_sHtmlName;
    BasicSafeString htmlDescr = m_sHtmlDescription.empty() ? htmlName : m_sHtmlDescription;
    BasicSafeString cls = GetHtmlClass();
    if (!cls.empty())
        p.C = " CLASS=\"" + cls + "\"";
    if (m_bHtmlAutolabel)
        p.H = "<SPAN CLASS=\"HEADING\">" + htmlDescr + "</SPAN>";
    if (!style.empty())
        p.S = " " + style;
    // GetIndex counts from 1 and the template's array from 0, so the field with index 3 reads
    // mcs.fccmods[2].
    p.X = std::to_string(GetIndex() - 1);
    p.P = m_bHtmlPasswordField ? "PASSWORD" : "TEXT";
    const std::string& I = p.I;

    // In the first three types only fields of the data field class become input elements; the
    // others get a plain span, whatever their password or label settings.
    bool input = IsKindOf(&CKivLYTDataField::classCKivLYTDataField);
    switch (m_nHtmlType) {
    case HtmlTypeDefault:
    case HtmlTypeFull:
    case HtmlTypeLimited:
        if (!input) {
            p.Line(I + "<SPAN" + p.C + ">" + p.T + "</SPAN>");
        } else if (m_nHtmlType == HtmlTypeDefault) {
            p.Line(I + p.H + p.Input(p.P));
        } else {
            // A protected field opens for input only if the host's modification unprotects it. An
            // unprotected one stays open unless the modification protects it or the filler is a
            // blank.
            p.Line(I + p.H +
                   p.If(IsProtected() ? p.Fcc("unprotected")
                                      : "(" + p.Fcc("protected") + " eq 0) and (mcs.filler ne ' ')"));
            if (m_nHtmlType == HtmlTypeLimited) {
                p.Line(I + "    " + p.Input("TEXT"));
                p.Line(I + "<!--#else-->");
                p.Line(I + "    <SPAN" + p.C + ">\\{" + p.T + "}</SPAN>");
                p.Line(I + "    " + p.Hidden());
                p.Line(I + "<!--#endif-->");
                p.Line("");
            } else {
                // Inside the open branch the template picks between a masked and a readable input.
                // A field of colour 1 is also masked while the modification leaves video unset;
                // other fields are masked only by "off".
                p.Line(I + "    " +
                       p.If(nonDisplay ? "(" + p.Fcc("off") + ") or (" + p.Fcc("mask.video") + " eq 0)"
                                       : p.Fcc("off")));
                p.Line(I + "        " + p.Input("PASSWORD"));
                p.Line(I + "    <!--#else-->");
                p.Line(I + "        " + p.Input("TEXT"));
                p.Line(I + "    <!--#endif-->");
                p.Line(I + "<!--#else-->");
                // This is the exact opposite of the masking test above, so that the closed field's
                // text appears just when an input would have been readable.
                p.Line(I + "    " +
                       p.If(nonDisplay ? "(" + p.Fcc("off") + " eq 0) and (" + p.Fcc("mask.video") + ")"
                                       : p.Fcc("off") + " eq 0"));
                p.Line(I + "        <SPAN" + p.C + ">\\{" + p.T + "}</SPAN>");
                p.Line(I + "    <!--#endif-->");
                // The hidden element stands outside the inner conditional, so the value is posted
                // back even when the text is not shown.
                p.Line(I + "    " + p.Hidden());
                p.Line(I + "<!--#endif-->");
                // A blinking modification is shown as a star after the field, in both the open and
                // the closed state.
                p.Line(I + p.If(p.Fcc("blink")));
                p.Line("    " + I + "<SPAN" + p.C + "> *</SPAN>");
                p.Line(I + "<!--#endif-->");
            }
        }
        break;
    case 1:
        p.Line(I + "<H1" + p.C + ">" + p.T + "</H1>");
        break;
    case 4:
        // A password field shows one star per position, five for length 5, while the hidden
        // element carries the value. The piece ends without a newline, unlike those built with
        // Line.
        p.out = I + p.H + "<SPAN" + p.C + ">" +
                (m_bHtmlPasswordField ? std::string(length > 0 ? (size_t)length : 0, '*') : "\\{" + p.T + "}") +
                "</SPAN>" + p.Hidden();
        break;
    case 6:
        p.Line(I + p.H + "<SELECT" + p.S + p.C + " NAME=\"" + p.T + "\" SIZE=1>");
        for (const BasicSafeString& entry : m_htmlComboBoxValues) {
            size_t tab = entry.find('\t');
            std::string shown = entry, value = entry;
            // An entry is "shown, tab, value": "Yes", a tab and "Y" shows Yes and sends Y. Without
            // a tab, or with nothing after it, the whole entry serves as both.
            if (tab != std::string::npos && tab + 1 < entry.size()) {
                shown = entry.substr(0, tab);
                value = entry.substr(tab + 1);
            }
            p.Line(I + "    <OPTION VALUE=\"" + value + "\">" + shown);
        }
        p.Line(I + "</SELECT>");
        break;
    case 7:
        p.Line(I + "<HR" + p.C + ">");
        break;
    case 8:
        p.Line(I + p.Hidden());
        break;
    case 9:
        p.out = I + "<INPUT" + p.C + " TYPE=BUTTON VALUE=\"" + htmlName + "\" TITLE=\"" + htmlDescr +
                "\" onClick=\"DoXMIT(" + std::to_string(dataCount) +
                (detail ? ", \"\\{CurrentRecord}\")\">" : ", 0)\">");
        break;
    default:
        break;   // 2, 3 and 11 on: no piece
    }
    out = p.out;
}

namespace {

void Emit(CKivLYTDrawableField& f, std::ostream& out, CKivLYTFormatSaver& saver, const BasicSafeString& text,
          const BasicSafeString& style, int length) {
    BasicSafeString piece;
    // The count, detail flag and indent come from the saver, which WriteFieldPiece has set for
    // this field just before the call.
    f.GenerateHtmlTypeField(text, style, length, saver.GetHtmlDataCount(), saver.GetHtmlDetail(),
                            saver.GetHtmlIndent(), piece);
    out << piece;
}

}  // namespace

void CKivLYTDrawableField::WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) {
    Emit(*this, out, saver, GetText(), BasicSafeString(), GetLength());
}

void CKivLYTHeadingTextField::WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) {
    Emit(*this, out, saver, GetText(), BasicSafeString(), GetLength());
}

void CKivLYTSpecialField::WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) {
    const char* token = "";
    switch (m_nSpecialType) {
    case MonthDayYear:
    case DayMonthYear:
    case YearMonthDay: token = "\\{pib.date}"; break;
    case HourMinute: token = "\\{pib.time}"; break;
    case UserId: token = "\\{pib.user}"; break;
    case TerminalId: token = "\\{mcs.terminal}"; break;
    case FormatName: token = "\\{mcs.name}"; break;
    case TransactionId: token = "\\{pib.transaction}"; break;
    default: break;
    }
    // A special type outside the list leaves the token empty, so its span has no text.
    Emit(*this, out, saver, token, BasicSafeString(), GetLength());
}

void CKivLYTDataErrorField::WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) {
    if (m_nType == Error) {
        Emit(*this, out, saver, "\\{mcs.error}", BasicSafeString(), 0);
        return;
    }
    // The saver's field count is the field's place in the sorted order. WriteT3IFile numbers the
    // fields the same way, so the page and the field table agree on the name.
    Emit(*this, out, saver, CKivLYTDrawableFieldMeta::GetFieldNameCStyle(this, saver.GetFieldCount()),
         saver.GetFieldHtmlStyle(), GetLength());
    // WriteHtmlFieldsAbsPos clears this flag before each field and reads it afterwards to shift
    // input elements slightly; error areas return above without setting it.
    saver.SetHtmlInputElementFlag(1);
}

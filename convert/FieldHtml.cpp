// Page pieces of the drawable fields.
//
// The page writer builds each field's piece of the template here: WriteHtml
// picks the text, style and length that the field passes, and
// GenerateHtmlTypeField lays out the piece of the field's HTML type.  Until
// the page writer is in place every field writes an empty piece.
#include <ostream>

#include "KivLYTDrawableField.h"

void CKivLYTDrawableField::GenerateHtmlTypeField(const BasicSafeString&, const BasicSafeString&, int, int, int,
                                                 int, BasicSafeString& out) {
    out.clear();
}

void CKivLYTDrawableField::WriteHtml(std::ostream&, CKivLYTFormatSaver&) {}
void CKivLYTHeadingTextField::WriteHtml(std::ostream&, CKivLYTFormatSaver&) {}
void CKivLYTSpecialField::WriteHtml(std::ostream&, CKivLYTFormatSaver&) {}
void CKivLYTDataErrorField::WriteHtml(std::ostream&, CKivLYTFormatSaver&) {}

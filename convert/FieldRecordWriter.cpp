// MCS field records of the drawable fields.
//
// SaveIntoBuffer writes a field as MCS screen-format records (with the
// running state of the record writer); DoSaveIntoBuffer writes the records
// of the field's own class and returns the number of bytes appended.  Until
// the record writer is in place the fields append nothing; the colour table
// writes its palette record (LYTFormat.cpp).
#include "KivLYTDrawableField.h"

int CKivLYTDrawableField::SaveIntoBuffer(CBuffer& buf) { return DoSaveIntoBuffer(buf); }
int CKivLYTDrawableField::DoSaveIntoBuffer(CBuffer&) { return 0; }
int CKivLYTHeadingTextField::DoSaveIntoBuffer(CBuffer&) { return 0; }
int CKivLYTSpecialField::DoSaveIntoBuffer(CBuffer&) { return 0; }
int CKivLYTSecurityField::DoSaveIntoBuffer(CBuffer&) { return 0; }
int CKivLYTDataErrorField::DoSaveIntoBuffer(CBuffer&) { return 0; }
int CKivLYTNumericField::DoSaveIntoBuffer(CBuffer&) { return 0; }
int CKivLYTSFSErrorField::DoSaveIntoBuffer(CBuffer&) { return 0; }

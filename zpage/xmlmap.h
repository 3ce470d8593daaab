// COBOL records and XML/JSON text.
//
// A map file ("book") describes a record field by field; with it a record is
// written as XML or JSON text, and an XML tree (read by the XML reader or by
// JsonParse) is stored back into a record. XmlWrite and JsonWrite write any
// tree as text. Everything works on one record at a time, in one thread.
//
//   XmlBook* book = XmlBookLoad("ORDER");          // $ZATROOT/zatsoa/ORDER.mapxml
//   int n = XmlFromCobol(book, nullptr, rec, -1, nullptr, nullptr, out, sizeof out, nullptr);
//   XmlToCobol(tree, book, rec, sizeof rec);
//   XmlBookFree(book);
#ifndef ZAT_ZPAGE_XMLMAP_H
#define ZAT_ZPAGE_XMLMAP_H

#include <cstdint>
#include <cstdio>

#include "zpage/xml.h"

typedef struct xmlBookFld {
    char* name;           // data name (owned)
    char* identify;       // XML name (owned), or null
    char* countIn;        // name of the field holding the occurrence count (owned), or null
    char* emask;          // edit mask (owned), or null
    uint16_t countInPos;  // index of the countIn field, XMLBOOK_NOFIELD when none
    int16_t ownerPos;     // index of the enclosing group, -1 when none
    uint16_t level;
    uint16_t nlen;        // digits
    uint16_t npl;         // decimal places
    uint16_t size;        // bytes
    uint16_t occurs;
    uint16_t occn;        // current occurrence
    uint16_t maxocc;
    uint32_t loc;         // offset in the record
    uint32_t dataPos;     // offset after alignment (and, while storing, occurrence)
    uint8_t type;         // G X D P B E N Z
    unsigned isAttr : 1;  // written as an attribute of its group
    unsigned sign : 1;
    unsigned signLdg : 1;
    unsigned signTrl : 1;
    unsigned toUpper : 1;
    unsigned hasNameSpace : 1;
} XmlBookFld;

typedef struct xmlBook {
    struct xmlBook* next;
    char name[32];
    int32_t size;         // record length
    uint32_t reclen;      // length of the record being converted
    int32_t numFields;
    int32_t xmlsize;
    XmlBookFld* field;    // owned
    int32_t errsize;
    unsigned forDps : 1;  // align field positions to 4 bytes
    unsigned bDoHdr : 1;
} XmlBook;

enum { XMLBOOK_NOFIELD = 65535, XMLBOOK_MAX_LEVELS = 20 };

// Loads "<ZATROOT>/zatsoa/<name>.mapxml" (root default "/usr/zatrun"); null
// (logged) when the file cannot be read or is not of version "XB-1.0".
XmlBook* XmlBookLoad(const char* name);
// Reads a map file from a stream; `name` becomes the book's name.
XmlBook* XmlBookRead(FILE* fp, const char* name);
void XmlBookFree(XmlBook* book);
// Resets the occurrences and positions before a conversion.
void XmlBookPrep(XmlBook* book);

// Writes the record as XML (JSON) text: to fd when given, into out when given
// (at most outlen-1 bytes and a NUL). A tree, when given, is written first.
// fcc holds 2 bytes per field, crs 1 byte per field (either may be null).
// reclen below 0 means the book's size. Bytes of a longer record after the
// book's size are messages of errsize bytes each: those that are not blank
// are written last, each as an element (a string) named by the tree's error
// tag ("Error_Field" without one) inside "<tag_List>" (a "tag_List" array).
// Groups nested deeper than 200 levels are logged and left out. Returns the
// number of bytes written.
int XmlFromCobol(XmlBook* book, XmlRef* tree, const void* rec, int reclen, const char* fcc,
                 const char* crs, char* out, int outlen, FILE* fd);
int JsonFromCobol(XmlBook* book, XmlRef* tree, const void* rec, int reclen, const char* fcc,
                  const char* crs, char* out, int outlen, FILE* fd);

// Clears the record (at most the book's size) and stores the tree's values.
// A count field counts the occurrences stored after it unless the tree gives
// its value (as the text written by XmlFromCobol does).
bool XmlToCobol(XmlRef tree, XmlBook* book, void* rec, int reclen);

// Builds a tree from JSON text read from fd (buf is then the read buffer) or
// from buf[0..buflen). Errors are logged and parsing goes on. Returns 0.
int JsonParse(XmlRef tree, FILE* fd, char* buf, int buflen);

// Write a tree as XML or JSON: to fd when given, into buf when given (bounded
// by buflen, NUL-terminated). Return the number of bytes written.
int XmlWrite(XmlRef tree, FILE* fd, char* buf, int buflen);
int JsonWrite(XmlRef tree, FILE* fd, char* buf, int buflen);

// At most 8 characters of name up to the first blank or control character,
// "_" -> "x", "$" -> "_", letters lower-cased; into out (9 bytes) or a static buffer.
char* XmlMorphName(const char* name, char* out);

#endif

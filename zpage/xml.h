// Small tolerant XML reader.
//
// Turns a file (or a memory buffer) into a tree of nodes and walks that tree in
// document order. Also accepts form data ("key=value&key2=value2", GET mode) in
// place of XML. The configuration file and the field tables are read with it.
//
// Typical use:
//   XmlRef ref = XmlCreate();
//   char work[2048];
//   if (XmlParse(ref, fp, work, sizeof work, 0) == 0)
//       for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2))
//           use(n->tag, n->value, n->vallen, n->attr);
//   XmlDestroyIt(&ref);
#ifndef ZPAGE_XML_H
#define ZPAGE_XML_H

#include <cstdint>
#include <cstdio>

// One element, attribute or GET keyword.
typedef struct xmlNode {
    struct xmlNode* next;   // next sibling (attribute: next attribute)
    struct xmlNode* prev;   // previous sibling (first attribute: its element)
    struct xmlNode* owner;  // parent element (attribute: its element)
    struct xmlNode* sub;    // first child element
    struct xmlNode* attr;   // first attribute
    char* tag;              // name; interned, owned by the tree's name list
    char* value;            // attribute value or element text, or null
    int16_t vallen;         // length of value
    uint8_t quote;          // '"' when the value was quoted, else 0
    unsigned isAttribute : 1;
    unsigned isClosed : 1;  // written as an empty element ("<a/>")
    unsigned bgnArray : 1;  // markers for the JSON writer
    unsigned midArray : 1;
    unsigned endArray : 1;
    unsigned bgnObject : 1;
    unsigned endObject : 1;
    unsigned isNotused : 1;
} XmlNode;

// Distinct names of one tree (interned ignoring case, first spelling kept).
typedef struct xmlString {
    struct xmlString* next;
    char value[1];          // NUL-terminated, allocated with the record
} XmlString;

// State of one tree.
typedef struct xmlRoot {
    unsigned useCrLf : 1;
    unsigned isInTag : 1;     // reading the attributes of a start tag
    unsigned tagClosed : 1;   // the current element is closed: next element is its sibling
    unsigned isGet : 1;
    unsigned isJson : 1;
    unsigned commaDue : 1;
    unsigned inArray : 1;
    unsigned inObject : 1;
    unsigned outJson : 1;
    unsigned wasSpcl : 1;     // last character came from an escape: plain data
    unsigned isChild : 1;
    unsigned noObject : 1;
    unsigned dataWritten : 1;
    unsigned doMsge : 1;
    unsigned didMsgeHdr : 1;
    unsigned doMsgeComma : 1;
    unsigned spare : 16;
    xmlNode* root;            // root node "$ r o o t $"
    xmlNode* cur;             // node being built
    xmlNode* last;            // node the walk last moved to
    int32_t closeTag;         // levels closed by the last walk step
    int32_t peekch;           // pushed-back character, 0 = none
    int32_t stopch;           // character that ended the last GET name
    FILE* fd;                 // input stream or null
    char* buf;                // input buffer (work buffer for a stream)
    int32_t pos;              // read position in buf
    int32_t buflen;
    int32_t nest;             // depth of the walk
    int32_t pushArray;
    int32_t pushObject;
    char* wrkstr;             // owned
    xmlString* list;          // interned names
    char* errTag;
    char* fcc;
    char* crs;
} XmlRoot;

typedef struct XmlRef {
    xmlRoot* root;
    xmlNode* node;            // walk position
} XmlRef;

// Limits of names and values; longer ones are cut and the cut is logged.
enum { XML_MAX_NAME = 1023, XML_MAX_VALUE = 2559 };

// A new tree with its root node. Returns {null, null} when memory runs out.
// Trees come from here only: an index of the tree's names lies behind its xmlRoot.
XmlRef XmlCreate();

// Reads fd (when not null; buf/buflen is then the read buffer) or buf[0..buflen)
// into the tree. isGet selects form-data mode.
// Returns 0 when the input was read to its end, -1 an end tag not followed by ">",
// -2 an end tag that does not match the open element, -3 a name without "=".
// The tree built up to an error stays and must still be destroyed.
int XmlParse(XmlRef ref, FILE* fd, char* buf, int buflen, int isGet);

// Walk and build operations:
//   0                      reset, returns the root node
//   1                      reset, then the first node after the root node
//   2                      next element in document order, null at the end
//   5, name, out, outsize  first node whose tag equals name (ignoring case); its value
//                          is copied into out (at most outsize-1 bytes, NUL-terminated)
//   6, name, value         add a node as the last sibling of cur; it becomes cur
//   7, name, value         add a node as the first child of cur; it becomes cur
// Any other code logs and returns null.
xmlNode* XmlWalk(XmlRef* ref, int func, ...);

// Frees everything of the tree.
void XmlDestroy(XmlRef ref);
// XmlDestroy, then both fields of *ref set to null.
void XmlDestroyIt(XmlRef* ref);

#endif

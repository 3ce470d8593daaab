// Run-time class records of the screen-format classes.
//
// Every MCS field class and every drawable-field class carries one constant
// CRuntimeClass record named "class" + its class name.  A record names the
// class, its base class's record and, for the classes that the reader
// creates by type code, a creation function.  IsDerivedFrom walks the base
// chain, so "is this record of that class or one of its subclasses" needs no
// RTTI and follows the records exactly.
//
// Also here: the small geometry values the format designer works with.
#ifndef KIV_OBJECT_H
#define KIV_OBJECT_H

#include <cstdint>

class CObject;

struct CRuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;                        // read by nothing
    uint16_t m_wSchema;                       // always 0xFFFF
    CObject* (*m_pfnCreateObject)();          // null for abstract records
    const CRuntimeClass* m_pBaseClass;        // null for CObject
    const CRuntimeClass* m_pNextClass;        // always null

    // A new object of the class; null without a creation function or when
    // the function throws.
    CObject* CreateObject() const;
    // True when this record is `base` or has it among its bases.
    bool IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
public:
    static const CRuntimeClass classCObject;
    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() {}
    bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
};

// Declares the record and the override in a class body.
#define KIV_DECLARE_RUNTIME(cls)                     \
public:                                              \
    static const CRuntimeClass class##cls;           \
    const CRuntimeClass* GetRuntimeClass() const override;

// Defines the record (base named, optional creation function) and the override.
#define KIV_IMPLEMENT_RUNTIME(cls, base, create)                                   \
    const CRuntimeClass cls::class##cls = {#cls, (int)sizeof(cls), 0xFFFF, create, \
                                           &base::class##base, nullptr};           \
    const CRuntimeClass* cls::GetRuntimeClass() const { return &class##cls; }

// x is the column, y the row.
struct CPoint {
    long x = 0;
    long y = 0;
    CPoint() {}
    CPoint(long px, long py) : x(px), y(py) {}
    bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
};

struct CSize {
    long cx = 0;
    long cy = 0;
    CSize() {}
    CSize(long w, long h) : cx(w), cy(h) {}
    bool operator==(const CSize& o) const { return cx == o.cx && cy == o.cy; }
};

struct CRect {
    long left = 0;
    long top = 0;
    long right = 0;
    long bottom = 0;
    CRect() {}
    CRect(long l, long t, long r, long b) : left(l), top(t), right(r), bottom(b) {}
    bool operator==(const CRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

#endif

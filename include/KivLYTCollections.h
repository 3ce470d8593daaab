// Screen order of drawable fields and the small collections of the format
// designer.  Fields sort top to bottom, then left to right; a null pointer
// sorts after every field.  A set of fields also orders fields that start at
// the same position, by id, that is in the order they were read, so it keeps
// every one of them (only a field with another's id is equivalent to it).
#ifndef KIV_LYT_COLLECTIONS_H
#define KIV_LYT_COLLECTIONS_H

#include <algorithm>
#include <set>
#include <vector>

#include "KivLYTDrawableField.h"
#include "KivObject.h"

namespace CKivLYT {

struct CKivLYTFldCompare {
    bool operator()(const CKivLYTDrawableField* a, const CKivLYTDrawableField* b) const {
        if (!a)
            return false;
        if (!b)
            return true;
        if (a->GetRow() != b->GetRow())
            return a->GetRow() < b->GetRow();
        return a->GetColumn() < b->GetColumn();
    }
};

struct CKivLYTFldSetOrder {
    bool operator()(const CKivLYTDrawableField* a, const CKivLYTDrawableField* b) const {
        const CKivLYTFldCompare screen;
        if (screen(a, b))
            return true;
        if (screen(b, a))
            return false;
        return a && b && a->GetId() < b->GetId();
    }
};

// Walking API shared by the three collections.
template <class C>
class CollectionBase {
public:
    typedef typename C::const_iterator Pos_t;
    typedef typename C::value_type Elem_t;

    Pos_t GetStartPos() const { return m_c.begin(); }
    bool IsPosAtEnd(const Pos_t& p) const { return p == m_c.end(); }
    bool GetNextPos(Pos_t& p) const { ++p; return IsPosAtEnd(p); }
    Elem_t GetAtPos(Pos_t p) const { return *p; }
    int GetCount() const { return (int)m_c.size(); }
    bool Empty() const { return m_c.empty(); }
    void Clear() { m_c.clear(); }
    void EraseAtPos(Pos_t p) { m_c.erase(p); }

protected:
    // Steps back; stepping back from the first element gives the end.
    bool StepBack(Pos_t& p) const {
        if (p == m_c.begin())
            p = m_c.end();
        else
            --p;
        return IsPosAtEnd(p);
    }

    C m_c;
};

class SetOfPointers_t : public CollectionBase<std::set<CKivLYTDrawableField*, CKivLYTFldSetOrder>> {
public:
    bool Insert(CKivLYTDrawableField* f) { return m_c.insert(f).second; }
    Pos_t Find(CKivLYTDrawableField* f) const { return m_c.find(f); }
    const CSize& GetUpperLeftMargin() const { return m_upperLeft; }
    const CSize& GetLowerRightMargin() const { return m_lowerRight; }
    void SetUpperLeftMargin(const CSize& s) { m_upperLeft = s; }
    void SetLowerRightMargin(const CSize& s) { m_lowerRight = s; }
    // Smallest column and smallest row, each taken separately; (-1, -1) empty.
    CPoint GetUpperLeftCorner() const;
    // Extent of the fields plus both margins; (1, 1) plus margins when empty.
    CSize GetSize() const;

private:
    CSize m_upperLeft;
    CSize m_lowerRight;
};

class SetOfIds_t : public CollectionBase<std::set<CKivCountId::Id_t>> {
public:
    bool Insert(const CKivCountId::Id_t& id) { return m_c.insert(id).second; }
    Pos_t Find(const CKivCountId::Id_t& id) const { return m_c.find(id); }
    bool GetPrevPos(Pos_t& p) const { return StepBack(p); }
};

class VectorOfPointers_t : public CollectionBase<std::vector<CKivLYTDrawableField*>> {
public:
    void InsertBack(CKivLYTDrawableField* f) { m_c.push_back(f); }
    bool GetPrevPos(Pos_t& p) const { return StepBack(p); }
    CKivLYTDrawableField* operator[](int i) const { return m_c[(size_t)i]; }
};

inline CPoint SetOfPointers_t::GetUpperLeftCorner() const {
    if (m_c.empty())
        return CPoint(-1, -1);
    CPoint p((*m_c.begin())->GetColumn(), (*m_c.begin())->GetRow());
    for (const CKivLYTDrawableField* f : m_c) {
        if (f->GetColumn() < p.x)
            p.x = f->GetColumn();
        if (f->GetRow() < p.y)
            p.y = f->GetRow();
    }
    return p;
}

inline CSize SetOfPointers_t::GetSize() const {
    CSize s(1, 1);
    if (!m_c.empty()) {
        const CKivLYTDrawableField* first = *m_c.begin();
        long minCol = first->GetColumn(), maxLast = first->GetColumn() + first->GetLength() - 1;
        long minRow = first->GetRow(), maxRow = first->GetRow();
        for (const CKivLYTDrawableField* f : m_c) {
            minCol = std::min<long>(minCol, f->GetColumn());
            maxLast = std::max<long>(maxLast, (long)f->GetColumn() + f->GetLength() - 1);
            minRow = std::min<long>(minRow, f->GetRow());
            maxRow = std::max<long>(maxRow, f->GetRow());
        }
        s = CSize(maxLast - minCol + 1, maxRow - minRow + 1);
    }
    s.cx += m_upperLeft.cx + m_lowerRight.cx;
    s.cy += m_upperLeft.cy + m_lowerRight.cy;
    return s;
}

}  // namespace CKivLYT

#endif

// Engine-internal: a hash index over a list of names, for look-ups by the
// engine's name rule (same length, case ignored, "-" equal to "_") without
// scanning the list.
//
// The index groups names by their ASCII spelling folded to upper case with "-"
// as "_"; a look-up visits the positions of one group and the caller confirms
// each with zpageSameName. That rule compares bytes above 0x7f through the
// locale's toupper, which the fold cannot follow: a name with such a byte
// makes the index `Odd()`, and callers then fall back to their scan, as they
// do for a looked-up name with such a byte (a key that is not `plain`).
#ifndef ZPAGE_NAME_INDEX_H
#define ZPAGE_NAME_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

class ZpageNameIndex {
public:
    // What the index knows of a name. Names that match by the name rule have
    // the same key; plain is false when the name has a byte above 0x7f.
    struct Key {
        uint32_t hash;
        bool plain;
    };
    static Key KeyOf(const char* name, size_t len);

    // Adds position pos for a name with key k. Truncate needs positions added
    // in ascending order.
    void Add(Key k, int32_t pos);
    // Drops every position from pos on (they must have been added last).
    void Truncate(int32_t pos);
    void Clear() { Truncate(0); }
    // Gives back the memory that the positions dropped held (Truncate keeps
    // it for the positions to come).
    void Shrink();
    size_t Size() const { return nodes_.size(); }
    // Bytes the index keeps for each name at most: its node and two buckets.
    static constexpr size_t BytesPerName() { return sizeof(Node) + 2 * sizeof(int32_t); }
    // Some name could not be folded: look-ups must scan.
    bool Odd() const { return odd_ > 0; }

    // Calls visit(pos) for every position whose name has key k (most recently
    // added first), and perhaps for a few others; visit confirms the name and
    // returns false to stop.
    template <class Visit>
    void ForEach(Key k, Visit visit) const {
        if (heads_.empty()) return;
        for (int32_t n = heads_[k.hash & (heads_.size() - 1)]; n >= 0; n = nodes_[n].next)
            if (nodes_[n].hash == k.hash && !visit(nodes_[n].pos)) return;
    }

private:
    struct Node {
        int32_t pos;
        int32_t next;    // older node of the same bucket, or -1
        uint32_t hash;
        bool odd;
    };
    void Rehash(size_t buckets);

    std::vector<int32_t> heads_;   // newest node of each bucket, or -1
    std::vector<Node> nodes_;
    int32_t odd_ = 0;
};

struct ZpageField;

// The index of a template's field table, built once per loaded table. Its
// names are added from the last field to the first, so that ForEach visits
// same-named fields in table order.
struct ZpageFieldIndex {
    const ZpageField* table = nullptr;   // the table it was built for
    int32_t count = 0;
    ZpageNameIndex names;
    std::vector<int32_t> occurring;     // positions of repeating fields
};

#endif

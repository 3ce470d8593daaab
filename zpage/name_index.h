// Engine-internal: a hash index over a list of names, for look-ups by the
// engine's name rule (same length, case ignored, "-" equal to "_") without
// scanning the list.
//
// A name's key is the keyed hash of its bytes each folded as the rule
// compares it ("-" as "_", then the locale's toupper), so that names the rule
// finds equal have the same key, bytes above 0x7f included; a look-up visits
// the positions of one key and the caller confirms each with zpageSameName.
// Keys hold the epoch of the case mapping they were made under: when the
// locale has changed since an index was filled, its owner re-keys it
// (Refold) before it serves a key of the new mapping.
#ifndef ZPAGE_NAME_INDEX_H
#define ZPAGE_NAME_INDEX_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class ZpageNameIndex {
public:
    // What the index knows of a name. Names that match by the name rule have
    // the same key.
    struct Key {
        uint32_t hash;
        uint32_t epoch;   // of the case mapping the hash was made under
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

    // The index holds keys of another case mapping than k's.
    bool Stale(Key k) const { return !nodes_.empty() && k.epoch != epoch_; }
    // Makes every key again from the names (nameOf(pos) gives the name of
    // position pos), keeping the order of the positions.
    template <class NameOf>
    void Refold(NameOf nameOf) {
        for (Node& n : nodes_) {
            std::string_view name = nameOf(n.pos);
            Key k = KeyOf(name.data(), name.size());
            n.hash = k.hash;
            epoch_ = k.epoch;
        }
        Rehash(heads_.size());
    }

    // Calls visit(pos) for every position whose name has key k (most recently
    // added first), and perhaps for a few others; visit confirms the name and
    // returns false to stop.
    template <class Visit>
    void ForEach(Key k, Visit visit) const {
        if (heads_.empty()) return;
        for (int32_t n = heads_[k.hash & (heads_.size() - 1)]; n >= 0; n = nodes_[n].next) {
            steps_++;
            if (nodes_[n].hash == k.hash && !visit(nodes_[n].pos)) return;
        }
    }
    // The nodes that look-ups of every index have stepped through since the
    // process began: the work they did, for tests to bound.
    static uint64_t Steps() { return steps_; }

private:
    struct Node {
        int32_t pos;
        int32_t next;    // older node of the same bucket, or -1
        uint32_t hash;
    };
    void Rehash(size_t buckets);

    std::vector<int32_t> heads_;   // newest node of each bucket, or -1
    std::vector<Node> nodes_;
    uint32_t epoch_ = 0;           // of the keys the nodes hold
    static inline uint64_t steps_ = 0;
};

struct ZpageField;

// The index of a template's field table, built once per loaded table. Its
// names are added from the last field to the first, so that ForEach visits
// same-named fields in table order. The names are re-keyed where the table is
// looked up, should the locale change, hence mutable.
struct ZpageFieldIndex {
    const ZpageField* table = nullptr;   // the table it was built for
    int32_t count = 0;
    mutable ZpageNameIndex names;
    std::vector<int32_t> occurring;     // positions of repeating fields
};

#endif

// Hash index of names by the engine's name rule (see name_index.h).
#include "zpage/name_index.h"

#include <cstring>

namespace {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Eight name bytes folded at once: "a" to "z" made upper case and "-" made
// "_". Bytes above 0x7f come out changed in some fixed way; only names
// without them are looked up through the index.
inline uint64_t Fold(uint64_t w) {
    uint64_t low7 = w & ~highs;
    uint64_t lower = (low7 + (0x80 - 'a') * ones) & ~(low7 + (0x80 - 'z' - 1) * ones) & highs;
    uint64_t z = low7 ^ ('-' * ones);
    uint64_t dash = ~(((z & ~highs) + ~highs) | z) & highs;
    return w - (lower >> 2) + (dash >> 7) * ('_' - '-');
}

inline uint64_t Mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

}  // namespace

ZpageNameIndex::Key ZpageNameIndex::KeyOf(const char* name, size_t len) {
    uint64_t h = len, any = 0, w;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        memcpy(&w, name + i, 8);
        any |= w;
        h = Mix(h, Fold(w));
    }
    if (i < len) {
        w = 0;
        memcpy(&w, name + i, len - i);
        any |= w;
        h = Mix(h, Fold(w));
    }
    h = Mix(h, len);
    return Key{static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h), (any & highs) == 0};
}

void ZpageNameIndex::Rehash(size_t buckets) {
    heads_.assign(buckets, -1);
    for (size_t n = 0; n < nodes_.size(); n++) {
        int32_t& head = heads_[nodes_[n].hash & (buckets - 1)];
        nodes_[n].next = head;
        head = static_cast<int32_t>(n);
    }
}

void ZpageNameIndex::Add(Key k, int32_t pos) {
    bool odd = !k.plain;
    nodes_.push_back(Node{pos, -1, k.hash, odd});
    if (odd) odd_++;
    if (nodes_.size() > heads_.size()) {
        Rehash(heads_.empty() ? 64 : heads_.size() * 2);
        return;
    }
    int32_t& head = heads_[nodes_.back().hash & (heads_.size() - 1)];
    nodes_.back().next = head;
    head = static_cast<int32_t>(nodes_.size() - 1);
}

void ZpageNameIndex::Truncate(int32_t pos) {
    // Newest first: each node dropped is the head of its bucket.
    while (!nodes_.empty() && nodes_.back().pos >= pos) {
        const Node& n = nodes_.back();
        heads_[n.hash & (heads_.size() - 1)] = n.next;
        if (n.odd) odd_--;
        nodes_.pop_back();
    }
}

void ZpageNameIndex::Shrink() {
    nodes_.shrink_to_fit();
    size_t buckets = 64;
    while (buckets < nodes_.size()) buckets *= 2;
    if (nodes_.empty()) buckets = 0;
    if (buckets >= heads_.size()) return;
    std::vector<int32_t>().swap(heads_);
    if (buckets) Rehash(buckets);
}

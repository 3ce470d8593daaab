// Hash index of names by the engine's name rule (see name_index.h).
#include "zpage/name_index.h"

namespace {

inline unsigned char Fold(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
    return c == '-' ? '_' : c;
}

}  // namespace

ZpageNameIndex::Key ZpageNameIndex::KeyOf(const char* name, size_t len) {
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(len);
    unsigned char high = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        high |= c;
        h = (h ^ Fold(c)) * 16777619u;
    }
    return Key{h ^ (h >> 15), high < 0x80};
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

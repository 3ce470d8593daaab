// Hash index of names by the engine's name rule (see name_index.h).
#include "zpage/name_index.h"

#include "common/case_fold.h"
#include "common/keyed_hash.h"

namespace {

// The name rule's fold of each byte: "-" as "_", then toupper, from the case
// mapping of the given epoch.
struct RuleFold {
    unsigned char byte[256];
    uint32_t epoch = 0;
};

const RuleFold& ruleFold() {
    static RuleFold rule;
    const CaseFolds& folds = currentCaseFolds();
    if (rule.epoch != folds.epoch) {
        for (int b = 0; b < 256; b++) rule.byte[b] = folds.upper[b == '-' ? '_' : b];
        rule.epoch = folds.epoch;
    }
    return rule;
}

}  // namespace

ZpageNameIndex::Key ZpageNameIndex::KeyOf(const char* name, size_t len) {
    const RuleFold& rule = ruleFold();
    return Key{static_cast<uint32_t>(keyedHash(name, len, rule.byte)), rule.epoch};
}

void ZpageNameIndex::Rehash(size_t buckets) {
    heads_.assign(buckets, -1);
    if (buckets == 0) return;
    for (size_t n = 0; n < nodes_.size(); n++) {
        int32_t& head = heads_[nodes_[n].hash & (buckets - 1)];
        nodes_[n].next = head;
        head = static_cast<int32_t>(n);
    }
}

void ZpageNameIndex::Add(Key k, int32_t pos) {
    if (nodes_.empty()) epoch_ = k.epoch;
    nodes_.push_back(Node{pos, -1, k.hash});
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

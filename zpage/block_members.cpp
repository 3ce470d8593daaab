// Block structure in one pass over the segments: the members each If and
// Begin would find scanning forward from itself, without scanning.
#include "zpage/compile_internal.h"

namespace zpage_internal {

namespace {

// The blocks still waiting for their End at one nesting depth. A member
// reaches every waiting block of its depth or deeper, so blocks of one depth
// that have met a member share every member from there on; blocks opened
// since the last member have met none yet.
struct Waiting {
    int nest;
    std::vector<int> chained;   // blocks that have met a member, in order
    std::vector<int> fresh;     // blocks opened since, in order
    std::vector<int> chain;     // the Elifs and Elses met
};

}  // namespace

// Where several blocks write one field (the End's own endIndex), the scans
// ran block after block, so the block furthest on wrote last: the writes
// here go in the same order.
void findBlockMembers(std::vector<ZpageSegment>& segs, std::vector<int>& firstMember, std::vector<int>& end) {
    firstMember.assign(segs.size(), -1);
    end.assign(segs.size(), -1);
    // Waiting blocks by depth, the deepest last: a block is never opened
    // shallower than one still waiting (its depth was raised by that one and
    // lowered only by an End, which would have ended it).
    std::vector<Waiting> open;
    for (int j = 0; j < (int)segs.size(); j++) {
        const int t = segs[j].type;
        const int nest = segs[j].nest;
        if (t == SEG_IF || t == SEG_BEGIN) {
            if (open.empty() || open.back().nest != nest) open.push_back(Waiting{nest, {}, {}, {}});
            open.back().fresh.push_back(j);
            continue;
        }
        if (t != SEG_ELIF && t != SEG_ELSE && t != SEG_END) continue;
        size_t reached = open.size();
        while (reached > 0 && open[reached - 1].nest >= nest) reached--;
        for (size_t w = reached; w < open.size(); w++) {
            Waiting& b = open[w];
            for (int f : b.fresh) firstMember[f] = j;
            if (t == SEG_END) {
                for (int c : b.chain) segs[c].endIndex = j;
                for (const std::vector<int>* blocks : {&b.chained, &b.fresh})
                    for (int x : *blocks) {
                        end[x] = j;
                        segs[x].endIndex = j;
                        segs[j].endIndex = x;
                    }
                continue;
            }
            if (!b.chain.empty()) segs[b.chain.back()].elseIndex = j;
            for (int f : b.fresh) {
                segs[f].elseIndex = j;
                b.chained.push_back(f);
            }
            b.fresh.clear();
            b.chain.push_back(j);
        }
        if (t == SEG_END) open.resize(reached);
    }
}

}  // namespace zpage_internal

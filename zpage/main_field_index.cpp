// Look-ups of the compiler in a template's main field table, by name without
// regard to case, through an index instead of a walk of the table.
#include <algorithm>
#include <cctype>

#include "zpage/compile_internal.h"

namespace zpage_internal {

std::string foldCase(const char* p, int n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<char>(tolower(static_cast<unsigned char>(p[i])));
    return s;
}

const ZpageField* MainFieldIndex::named(const char* name, int len) {
    // Entries appended since the last look-up (a substitution list) are
    // taken in; the first entry of a name stays the one found.
    for (; named_.count < ft_->mainCount; named_.count++) {
        const ZpageField& f = ft_->mainFields[named_.count];
        named_.first.emplace(std::string_view(f.name, f.nameLen), named_.count);
    }
    auto it = named_.first.find(std::string_view(name, static_cast<size_t>(len)));
    return it == named_.first.end() ? nullptr : &ft_->mainFields[it->second];
}

// Names sorted without case: those that begin with a text are a run of
// them, and a table of the least entry number over runs of 1, 2, 4, ...
// sorted names gives the first of them in the table.
void MainFieldIndex::buildPrefixes() {
    Prefixes& x = prefixes_;
    x.count = ft_->mainCount;
    x.sorted.clear();
    for (int i = 0; i < x.count; i++)
        x.sorted.emplace_back(foldCase(ft_->mainFields[i].name, ft_->mainFields[i].nameLen), i);
    std::sort(x.sorted.begin(), x.sorted.end());
    x.least.assign(1, std::vector<int>(x.sorted.size()));
    for (size_t i = 0; i < x.sorted.size(); i++) x.least[0][i] = x.sorted[i].second;
    for (size_t span = 2; span <= x.sorted.size(); span *= 2) {
        const std::vector<int>& half = x.least.back();
        std::vector<int> next(x.sorted.size() - span + 1);
        for (size_t i = 0; i < next.size(); i++) next[i] = std::min(half[i], half[i + span / 2]);
        x.least.push_back(std::move(next));
    }
}

const ZpageField* MainFieldIndex::beginning(const char* name, int len) {
    if (prefixes_.count != ft_->mainCount) buildPrefixes();
    const Prefixes& x = prefixes_;
    std::string key = foldCase(name, len);
    auto from = std::lower_bound(x.sorted.begin(), x.sorted.end(), std::make_pair(key, -1));
    auto to = std::partition_point(from, x.sorted.end(), [&key](const std::pair<std::string, int>& e) {
        return e.first.compare(0, key.size(), key) == 0;
    });
    if (from == to) return nullptr;
    size_t lo = static_cast<size_t>(from - x.sorted.begin());
    size_t n = static_cast<size_t>(to - from);
    size_t level = 0;
    while ((size_t{2} << level) <= n) level++;
    int first = std::min(x.least[level][lo], x.least[level][lo + n - (size_t{1} << level)]);
    return &ft_->mainFields[first];
}

}  // namespace zpage_internal

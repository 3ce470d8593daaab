// The work of one page send, counted in units and bounded, so that no
// template (a count of two thousand million, nested repeat blocks, processed
// includes that fan out) holds its worker for more than about a second.
//
// A unit is what the renderer does most: a segment walked, a pass of a
// repeat block, an instruction of an expression. Bytes count by what is
// done with them (see the rates below), and what costs more than a unit
// counts more: an include, a new variable, a log line, a look-up of a name
// inside blocks or of a screen field (see pageWorkSearch). Past the bound
// the renderer ends at once what is still open (every block and include
// unwinds without walking further), the evaluator stops the expression it
// is in, and the page is finished as any page is, with one log line.
#ifndef ZPAGE_PAGE_WORK_H
#define ZPAGE_PAGE_WORK_H

#include <cstddef>

namespace zpage_internal {

// The units one page may spend: the costliest pages within it render in
// about a second (the costliest shapes spend a unit in 40 to 50 ns on the
// machine the weights below were measured on), and a block of 32,767
// passes whose body holds 100 segments (text and variables of a few bytes
// each) spends a third to a half of it.
constexpr long long kPageWorkMax = 20000000;
// Bytes that count one unit: written into the page (which so holds at most
// 320 MB); read one by one (a number, a comparison, a change of case, a
// text with references); copied into or out of a value; held at once by an expression past
// kWarmBytes (the allocator gives such memory back to the system when the
// expression ends, so the next one touches each of its pages anew).
constexpr size_t kPageBytesPerUnit = 16;
constexpr size_t kWalkedBytesPerUnit = 16;
constexpr size_t kCopiedBytesPerUnit = 1024;
constexpr size_t kFreshBytesPerUnit = 8;
constexpr size_t kWarmBytes = size_t(128) << 10;
// Bytes of a template or field table that an include loads, read and
// compiled (15 to 40 ns a byte): a unit each.
constexpr size_t kLoadedBytesPerUnit = 1;
// Entries of the environment that a look-up in it scans in a unit (it
// compares each entry's name, 1 to 5 ns each): the request's parameters,
// one for each header the browser sent.
constexpr size_t kEnvironmentEntriesPerUnit = 8;
// What costs more than a unit: an include (the store looks the template
// up), one that is not found (the store looks for its file in each place
// it may lie), a variable added to the table, a log line made, a write of
// the page to the web server before its end.
constexpr long long kIncludeWork = 64;
constexpr long long kMissingIncludeWork = 128;
constexpr long long kNewVariableWork = 32;
constexpr long long kLogLineWork = 16;
constexpr long long kFlushWork = 16;

// A page's send begins (true: the count starts at 0) or has ended.
void pageWorkSend(bool begins);
// Count units of the page being sent, or bytes written into it, walked,
// copied, held fresh or loaded; outside a page send nothing is counted.
void pageWork(long long units);
void pageWorkWritten(size_t n);
void pageWorkWalked(size_t n);
void pageWorkCopied(size_t n);
void pageWorkFresh(size_t n);
// Counts a template that an include loads: its bytes and those of its field
// table, read and compiled, and the array of its segments, which the
// compile grows by doubling in memory held fresh (a template that pushes
// another out of the store's budget, and is pushed out in turn, is loaded
// on every include of it).
void pageWorkLoaded(size_t bytes, size_t segmentBytes);
// Counts a look-up of a name with a block path of `depth` levels in force:
// it tries the name with the subscripts of each level, deepest first, and
// writes each level's subscripts anew for each form it tries.
void pageWorkLookup(int depth);
// Counts the variables the table holds (`now`) beyond the `before` it held.
// (Both counts come from the caller: this file stays free of the engine's
// state, so that the programs that log through bounded_log link without it.)
void pageWorkAdded(int before, int now);
// getenv, counted: a look-up of a name that is not a variable scans every
// entry of the environment (counted when the page's send begins).
const char* pageWorkGetenv(const char* name);
// A look-up and a change of a variable with the block path in force,
// counted as above; a name of a screen field also sets the field's variable
// anew from the record, which counts as its bytes copied, and a change
// counts the value copied in. (These need the engine's state: they lie in
// page_work_lookup.cpp.)
int pageWorkSearch(const char* name, size_t len);
void pageWorkChange(const char* name, const char* value, size_t n);
// True once the page being sent has spent its bound.
bool pageWorkOver();
// The bound in force and what the last (or current) page spent.
long long pageWorkBound();
long long pageWorkSpent();

}  // namespace zpage_internal

// For the tests and the fuzz target: the bound of the pages sent from now
// on; 0 or less restores kPageWorkMax.
void zpageSetWorkBound(long long units);

#endif

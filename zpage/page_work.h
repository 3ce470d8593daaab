// The work of one page send, counted in units and bounded, so that no
// template (a count of two thousand million, nested repeat blocks, processed
// includes that fan out) holds its worker for more than about a second.
//
// A unit is what the renderer does most: a segment walked, a pass of a
// repeat block, an instruction of an expression, kPageBytesPerUnit bytes
// written into the page, kValueBytesPerUnit bytes copied into or out of a
// value. What costs more counts more: an include, a log line, a look-up of
// a name inside blocks (see pageWorkLookup). Past
// the bound the renderer ends at once what is still open (every block and
// include unwinds without walking further), the evaluator stops the
// expression it is in, and the page is finished as any page is, with one
// log line.
#ifndef ZPAGE_PAGE_WORK_H
#define ZPAGE_PAGE_WORK_H

#include <cstddef>

namespace zpage_internal {

// The units one page may spend. A block of 32,767 passes whose body holds
// 100 segments (text and variables of a few dozen bytes) takes about a
// third of it; the costliest pages within it render in about a second.
constexpr long long kPageWorkMax = 10000000;
// Bytes that count one unit: written into the page (which so holds at most
// 160 MB), or copied into or out of a value (at the speed of memory that
// the copy is the first to touch).
constexpr size_t kPageBytesPerUnit = 16;
constexpr size_t kValueBytesPerUnit = 64;
// What costs more than a unit: an include (the store looks the template
// up, and may look at its file), a log line made, a write of the page to
// the web server before its end.
constexpr long long kIncludeWork = 64;
constexpr long long kLogLineWork = 16;
constexpr long long kFlushWork = 16;

// A page's send begins (true: the count starts at 0) or has ended.
void pageWorkSend(bool begins);
// Counts units of the page being sent, bytes written into it, or bytes
// copied into or out of a value; outside a page send nothing is counted.
void pageWork(long long units);
void pageWorkWritten(size_t n);
void pageWorkCopied(size_t n);
// Counts a look-up of a name with the block path in force: it tries the
// name with the subscripts of each level, deepest first, and writes each
// level's subscripts anew for each form it tries.
void pageWorkLookup();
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

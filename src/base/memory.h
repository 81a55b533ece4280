#pragma once
// Memory at rest, which a router lacks: after a burst of work (an order, a renewal pass, a burst of API
// requests) and once started, the process gives back what it holds without using it.

namespace base {

// Returns the heap's free pages to the system, and unmaps the program's code pages. The kernel maps code in
// whole page-cache folios on a fault (up to megabytes at a time), so most of the mapped code is code that ran
// once, at start or during the burst; unmapped, it stays in the page cache, the next use of a page costs a
// minor fault, and the pages nobody uses can be reclaimed, which mapped code pages resist. Only the code is
// touched: it is never written, so dropping the mapping loses nothing.
void ReleaseMemory();

}  // namespace base

#pragma once
// Memory at rest, which a router lacks: after a burst of work (an order, a renewal pass, a burst of API
// requests) and once started, the process gives back what it holds without using it.

namespace base {

// Returns the heap's free pages to the system, and unmaps the program's code and constant data. The kernel maps
// those in whole page-cache folios on a fault (up to megabytes at a time), so most of what is mapped ran or
// was read once, at start or during the burst; unmapped, it stays in the page cache, the next use of a page
// costs a minor fault, and the pages nobody uses can be reclaimed, which mapped code pages resist. Only
// segments that are never written are touched (not the part made read-only after relocation), so dropping
// their mapping loses nothing.
void ReleaseMemory();

}  // namespace base

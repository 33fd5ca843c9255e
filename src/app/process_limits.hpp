#pragma once
// Process limits and allocator settings the service sets for itself at start-up.

namespace vantrel::app {

// Raises the soft limit on open descriptors to the hard limit: every connection holds one, and
// the usual soft default (1024) would refuse connections long before memory runs short. Returns
// false (and changes nothing) when the limits cannot be read or set.
bool raiseOpenFileLimit();

// Makes large blocks (the answers and rows of big reports) separate mappings that go back to
// the system when freed. By default the allocator raises that threshold after each such free,
// and the next ones then stay in the heap of whichever thread freed them.
void returnLargeBlocksOnFree();

}  // namespace vantrel::app

#pragma once
// How the process takes memory from the system and gives it back. The service shares its computer
// with the store's own programs: memory taken in a burst of large requests must not stay resident
// once the burst is over.

namespace tavo::memory {

// Process-wide allocator settings, once at start: large blocks (request bodies, relayed answers)
// get pages of their own that go back to the system when freed, instead of a threshold that grows
// with the largest block seen and leaves them in the heap.
void setPolicy();
// Hands the free pages of every heap back to the system. Costs a walk of the heaps: call it when
// the service is quiet, not per request.
void releaseFree();

}  // namespace tavo::memory

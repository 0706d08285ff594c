// How a daemon's large blocks (request bodies, replies) go back to the
// system once freed.
#ifndef COMMON_LARGE_BLOCKS_H
#define COMMON_LARGE_BLOCKS_H

namespace common {

// glibc raises its mmap threshold to the largest block freed (up to 32 MiB),
// so that once a crowd of large requests or replies has come and gone,
// blocks of that size stay in its heaps after they are freed, scattered over
// one heap per thread: a budget of 16 MiB of bodies then costs twice that.
// A fixed threshold hands every block of 64 KiB or more back at once, as
// musl always does. Call once, first thing in main().
void hand_back_large_blocks();

// Hands back the free pages inside the heaps, after a large structure of
// small blocks (a JSON tree) was freed: glibc keeps them, scattered over one
// heap per thread, for the next allocations of this process; musl returns
// them by itself.
void hand_back_free_memory();

}  // namespace common

#endif

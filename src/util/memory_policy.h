// Process-wide allocator policy, applied once by start-up before the catalogue is read.
//
// By default glibc hands freed heap memory back to the kernel as soon as 128 KiB lie free
// at the top, and serves every block above 128 KiB from its own mapping. Listing a large
// catalogue frees tens of megabytes of records at once, so the next list faults all of it
// back in page by page; on 100,000 spots that costs more than reading them from SQLite.
#pragma once

namespace quorvel::memory {

// Keeps up to 128 MiB of freed heap for reuse and serves blocks up to 32 MiB (the largest
// glibc allows) from the heap. Idempotent.
void keepFreedMemory();

}  // namespace quorvel::memory

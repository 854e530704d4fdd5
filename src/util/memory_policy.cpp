#include "util/memory_policy.h"

#include <malloc.h>

namespace quorvel::memory {

void keepFreedMemory() {
  // A list of 100,000 spots is one block of about 35 MB, above the largest mapping
  // threshold glibc accepts (32 MiB): only without separate mappings does it come from,
  // and go back to, the reusable heap.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

}  // namespace quorvel::memory

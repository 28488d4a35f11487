#include "transferbuffers.h"

#include <malloc.h>

void TransferBuffers::keepInHeap()
{
    // Buffers below 64 MiB come from the heap; up to 128 MiB of free heap stays with the
    // process. A whole run holds less than that at any time.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

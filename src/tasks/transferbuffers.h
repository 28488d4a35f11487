#ifndef TRANSFERBUFFERS_H
#define TRANSFERBUFFERS_H

// Transfers pass buffers of a few hundred KiB between threads by the thousand: the
// network thread's reads, the pieces written and hashed. Above the C allocator's default
// threshold each is a fresh mapping, so every piece costs page faults and zeroed pages,
// and the heap is handed back to the system after every file only to be asked for again.
// Keeping such buffers in the heap saves about a tenth of a download's processor time.
// Called once at the start of the process, before any thread is started.
namespace TransferBuffers {
void keepInHeap();
}

#endif

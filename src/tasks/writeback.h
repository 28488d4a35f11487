#ifndef WRITEBACK_H
#define WRITEBACK_H

// Starts writing a file's dirty pages to disk in the background and returns at once. The
// install stage syncs the file system before it renames anything into place; pages written
// while the transfer of other files goes on are pages that sync no longer waits for.
namespace WriteBack {
// fd is duplicated: the caller may close its own at once.
void start(int fd);
}

#endif // WRITEBACK_H

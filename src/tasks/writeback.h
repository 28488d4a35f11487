#ifndef WRITEBACK_H
#define WRITEBACK_H

#include <atomic>
#include <memory>

// Starts writing a file's dirty pages to disk in the background and returns at once. The
// install stage syncs the file system before it renames anything into place; pages written
// while transfers go on are pages that sync no longer waits for.
//
// One object per file being written. While a request waits for its turn, further ones are
// dropped: when it runs, it covers everything written before then. So a large transfer may
// ask every few megabytes without requests piling up behind a slow disk.
class WriteBack
{
public:
    WriteBack();
    WriteBack(const WriteBack &) = delete;
    WriteBack &operator=(const WriteBack &) = delete;

    // fd is duplicated: the caller may close its own at once.
    void start(int fd);

private:
    std::shared_ptr<std::atomic<bool>> m_waiting;
};

#endif // WRITEBACK_H

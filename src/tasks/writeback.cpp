#include "writeback.h"

#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One thread: the disk takes the requests in turn anyway, and a full device queue blocks
// that thread rather than the caller.
QThreadPool *writeBackPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}

} // namespace

void WriteBack::start(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    writeBackPool()->start([copy] {
        ::sync_file_range(copy, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(copy);
    });
}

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

WriteBack::WriteBack()
    : m_waiting(std::make_shared<std::atomic<bool>>(false))
{
}

void WriteBack::start(int fd)
{
    if (m_waiting->exchange(true))
        return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        m_waiting->store(false);
        return;
    }
    writeBackPool()->start([copy, waiting = m_waiting] {
        // Cleared first: what is written from now on needs a request of its own.
        waiting->store(false);
        ::sync_file_range(copy, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(copy);
    });
}

#ifndef POSIXFILE_H
#define POSIXFILE_H

#include <QtGlobal>

#include <cerrno>
#include <cstddef>

#include <unistd.h>

// Small helpers for the file operations that work on descriptors.

// Owns a file descriptor and closes it when it goes, so that no early return leaks one.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives up ownership: the caller closes what is returned.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Reads exactly size bytes at offset, going on after interruptions; false on an error or
// when the file ends first.
inline bool preadAll(int fd, char *data, size_t size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

#endif

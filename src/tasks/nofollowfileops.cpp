#include "nofollowfileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NoFollowFileOps {

bool renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // Some file systems (older NFS, FUSE) lack the flag. A hard link is refused just the same
    // when the name is taken, and links the entry itself, never what a link points to.
    if (::link(source.constData(), target.constData()) == 0) {
        if (::unlink(source.constData()) == 0)
            return true;
        ::unlink(target.constData());
        return false;
    }
    if (errno == EEXIST || errno == ENOENT)
        return false;
    // Neither: only a check before the rename is left. The installation is the player's own,
    // so nobody else can put something there in between.
    struct stat status;
    if (::lstat(target.constData(), &status) == 0 || errno != ENOENT)
        return false;
    return std::rename(source.constData(), target.constData()) == 0;
}

bool entryExists(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

bool isLink(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool setMode(const QString &path, mode_t mode)
{
    // O_NONBLOCK: a FIFO planted at the name must not hang the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    const bool set = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return set;
}

bool makePath(const QString &path)
{
    const QString dir = QDir::cleanPath(path);
    if (QFileInfo(dir).isDir())
        return true;
    const QString parent = QFileInfo(dir).path();
    if (parent != dir && !makePath(parent))
        return false;
    if (::mkdir(QFile::encodeName(dir).constData(), DirMode) == 0)
        return true;
    return errno == EEXIST && QFileInfo(dir).isDir();
}

} // namespace NoFollowFileOps

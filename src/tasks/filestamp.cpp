/*
 * Takes a file's stamp with lstat and compares stamps field by field; a stamp stays invalid unless
 * every trust check on the file passes.
 */
#include "filestamp.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

FileStamp FileStamp::of(const QString &path)
{
    FileStamp stamp;
    struct stat status {};
    // Any failed check leaves the default stamp, whose size of -1 makes isValid() false: a missing
    // name, a link, a second hard link, another owner, or group/other write.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_uid != ::geteuid() || status.st_nlink != 1 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return stamp;
    stamp.device = quint64(status.st_dev);
    stamp.inode = quint64(status.st_ino);
    stamp.size = qint64(status.st_size);
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return stamp;
}

bool FileStamp::operator==(const FileStamp &other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs
        && changedNs == other.changedNs;
}

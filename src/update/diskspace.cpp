/*
 * Measures free space with statvfs and compares it with what a stage is about to write, reporting
 * a shortage through the task's error signal. bytesToInstall adds up the room that installing a
 * file list takes. ensure compares a needed byte count with available and stops the task when it
 * does not fit.
 */
#include "diskspace.h"

#include "taskspecification.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {
constexpr quint64 BytesPerMegabyte = 1000 * 1000;
}

qint64 DiskSpace::available(const QString &path)
{
    struct statvfs info;
    // A path that statvfs cannot query gives -1, which ensure treats as enough room.
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // f_bavail: what an unprivileged writer may use, the root reserve left out.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool DiskSpace::ensure(TaskSpecification *task, const QString &dir, quint64 needed)
{
    const qint64 free = available(dir);
    // Unknown space lets the stage go on, and an exact fit passes: 500 bytes needed with 500 free
    // returns true.
    if (free < 0 || needed <= quint64(free))
        return true;
    // 1,500,001 bytes needed with 999,999 free reads as 2 MB needed and 0 MB free.
    emit task->error(QStringLiteral("Not enough disk space in %1: %2 MB needed, %3 MB free")
                         .arg(dir, QString::number(megabytesUp(needed)),
                              QString::number(megabytesDown(quint64(free)))));
    task->errorCancel();
    return false;
}

quint64 DiskSpace::bytesToInstall(const QList<FileReplaceSpecification> &files, const QString &tempDir,
                                  const QHash<QString, FileStamp> &hashed, const QString &rootPath)
{
    struct stat root {};
    // With no root path, or one that stat cannot read, no file counts as a move and every
    // downloaded file adds its size.
    const bool rootKnown = !rootPath.isEmpty() && ::stat(QFile::encodeName(rootPath).constData(), &root) == 0;
    quint64 total = 0;
    for (const FileReplaceSpecification &file : files) {
        const FileStamp stamp = hashed.value(file.fileName);
        // Files to unpack add their unpacked size.
        if (file.hasUnzip())
            total += file.unzipSize;
        else if (rootKnown && stamp.isValid() && stamp.device == quint64(root.st_dev))
            continue;
        else
            total += quint64(qMax<qint64>(0, QFileInfo(tempDir + QLatin1Char('/') + file.fileName).size()));
    }
    return total;
}

quint64 DiskSpace::megabytesUp(quint64 bytes)
{
    // 2,000,000 bytes give 2, and 2,000,001 give 3.
    return bytes / BytesPerMegabyte + (bytes % BytesPerMegabyte ? 1 : 0);
}

quint64 DiskSpace::megabytesDown(quint64 bytes)
{
    return bytes / BytesPerMegabyte;
}

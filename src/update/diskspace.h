#ifndef DISKSPACE_H
#define DISKSPACE_H

#include "filestamp.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QHash>
#include <QList>
#include <QString>

class TaskSpecification;

// Free-space checks made before a stage writes: a disk too small for what is coming
// stops the run before anything is written, not half-way with the mirrors blamed.
class DiskSpace
{
public:
    // Bytes the file system holding path can still take from this user; -1 when unknown.
    static qint64 available(const QString &path);

    // True when the file system of dir can take needed bytes (or its free space is
    // unknown). Otherwise reports "Not enough disk space in %1: %2 MB needed, %3 MB free"
    // on task's error signal, ends task with errorCancel() and returns false.
    static bool ensure(TaskSpecification *task, const QString &dir, quint64 needed);

    // Bytes the installation gains at most when the files are installed: each new file
    // is written beside the one it replaces. tempDir holds the downloaded files; those of
    // them in hashed that are on the installation's file system (rootPath) move there and
    // take no more room.
    static quint64 bytesToInstall(const QList<FileReplaceSpecification> &files, const QString &tempDir,
                                  const QHash<QString, FileStamp> &hashed = {}, const QString &rootPath = {});

    // Whole megabytes (10^6 bytes) for the message: needed rounded up, free rounded down.
    static quint64 megabytesUp(quint64 bytes);
    static quint64 megabytesDown(quint64 bytes);
};

#endif

/*
 * Mounts a tmpfs of a given size over a directory in the constructor, remounts it with a new size
 * in resize(), and detaches it in the destructor. When mounting cannot be done, the reason is
 * stored.
 */
#include "smalldisk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

SmallDisk::SmallDisk(const QString &directory, qint64 bytes)
    : m_directory(directory)
{
    if (::geteuid() != 0) {
        m_reason = QStringLiteral("mounting a small file system needs root");
        return;
    }
    if (!QDir().mkpath(directory)) {
        m_reason = QStringLiteral("cannot create %1").arg(directory);
        return;
    }
    // For 65536 bytes the options are "size=65536,mode=0700".
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(directory).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData())
        != 0) {
        m_reason = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

bool SmallDisk::resize(qint64 bytes)
{
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    // A remount is tried only when the constructor mounted; otherwise the result is false.
    return m_mounted
           && ::mount("tmpfs", QFile::encodeName(m_directory).constData(), "tmpfs",
                      MS_REMOUNT | MS_NOSUID | MS_NODEV, options.constData())
                  == 0;
}

SmallDisk::~SmallDisk()
{
    // Lazily, so that a file a test left open cannot keep the mount alive.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_directory).constData(), MNT_DETACH);
}

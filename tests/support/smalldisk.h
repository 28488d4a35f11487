#ifndef SMALLDISK_H
#define SMALLDISK_H

#include <QString>

// A small file system (tmpfs) mounted over an existing directory for as long as the
// object lives, to show what happens when a disk is full. Mounting needs root: when it
// cannot be done, isMounted() is false and reason() says why, for a QSKIP.
//
//     SmallDisk disk(dirs.tempDir() + "/out", 64 * 1024);
//     if (!disk.isMounted())
//         QSKIP(qPrintable(disk.reason()));
class SmallDisk
{
public:
    SmallDisk(const QString &directory, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    // Gives the mounted file system a new size, its contents kept (the disk mended).
    bool resize(qint64 bytes);
    QString reason() const { return m_reason; }

private:
    QString m_directory;
    bool m_mounted = false;
    QString m_reason;
};

#endif

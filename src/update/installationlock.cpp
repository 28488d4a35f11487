#include "installationlock.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QMutex &registryMutex()
{
    static QMutex mutex;
    return mutex;
}

// Installation directory -> descriptor holding its lock, for the process's life.
QHash<QString, int> &heldLocks()
{
    static QHash<QString, int> locks;
    return locks;
}

QString keyOf(const QString &appDir)
{
    return QDir::cleanPath(QDir(appDir).absolutePath());
}
}

QString InstallationLock::fileName()
{
    return QStringLiteral("update.lock");
}

bool InstallationLock::isHeld(const QString &appDir)
{
    QMutexLocker locker(&registryMutex());
    return heldLocks().contains(keyOf(appDir));
}

bool InstallationLock::acquire(const QString &appDir)
{
    const QString key = keyOf(appDir);
    QMutexLocker locker(&registryMutex());
    if (heldLocks().contains(key))
        return true;

    // Why this file and this kind of lock: a write lock (fcntl) needs a
    // descriptor open for writing, and a read lock, which would also keep us
    // out, one open for reading. The lock file is the player's own, mode 0600,
    // so a user who cannot change the installation can take neither and cannot
    // hold back the player's updates; flock() would do with any readable file.
    // Open-file-description locks stay held when some other descriptor of the
    // same file is closed, unlike classic fcntl locks.
    const QByteArray path = QFile::encodeName(key + QLatin1Char('/') + fileName());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::fchmod(fd, 0600);

    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return false;
    }
    heldLocks().insert(key, fd);
    return true;
}

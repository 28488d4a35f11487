#ifndef INSTALLATIONLOCK_H
#define INSTALLATIONLOCK_H

#include <QString>

// One update at a time per installation, whoever starts it: an exclusive lock
// on a file in the installation directory, taken without waiting and held
// until the process ends.
class InstallationLock
{
public:
    InstallationLock() = delete;

    // True when this process holds the lock of appDir, taking it now if it
    // is free; false when another process holds it or it cannot be taken.
    static bool acquire(const QString &appDir);
    // True when this process already holds the lock of appDir.
    static bool isHeld(const QString &appDir);
    // Name of the lock file in the installation directory.
    static QString fileName();
};

#endif

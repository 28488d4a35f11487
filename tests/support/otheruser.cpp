/*
 * Runs code as other local users when the test is root. startAs() forks a child that drops to a
 * fixed uid and gid through switchTo() and exits with the callback's result. runAs() waits for
 * that result, and stop() kills and reaps the child. setProcessUser() applies the same switch to a
 * QProcess child before exec. giveTree() changes the owner of a whole tree.
 */
#include "otheruser.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OtherUser {

namespace {
// Only async-signal-safe calls: this runs between fork and exec.
bool switchTo(const Identity &who)
{
    // Groups and gid are changed while still root, because after setuid() they can no longer be
    // changed. The final getuid()/geteuid() check confirms the switch took effect.
    return ::setgroups(0, nullptr) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0
           && ::getuid() == who.uid && ::geteuid() == who.uid;
}

bool giveAt(int directoryFd, const char *name, const Identity &who)
{
    // With AT_SYMLINK_NOFOLLOW a link itself changes owner, and fstatat() reports it as a link
    // rather than a directory, so the walk never descends through a link.
    if (::fchownat(directoryFd, name, who.uid, who.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    struct stat st;
    if (::fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return true;
    const int fd = ::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success closedir() also closes fd; on failure it is closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ok = giveAt(::dirfd(dir), entry->d_name, who) && ok;
    }
    ::closedir(dir);
    return ok;
}
}

Identity attacker()
{
    return Identity{61001, 61001};
}

Identity player()
{
    return Identity{61002, 61002};
}

bool available()
{
    return ::geteuid() == 0;
}

const char *skipReason()
{
    return "playing two other users needs root (as in CI); this row is skipped";
}

pid_t startAs(const Identity &who, const std::function<int()> &action)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!switchTo(who))
            ::_exit(126);
        ::_exit(action() & 0xff);
    }
    return pid;
}

int runAs(const Identity &who, const std::function<int()> &action)
{
    const pid_t pid = startAs(who, action);
    if (pid < 0)
        return -1;
    int status = 0;
    // Waits again when a signal interrupts; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void setProcessUser(QProcess &process, const Identity &who)
{
    // who is captured by value, because the lambda runs later in the forked child.
    process.setChildProcessModifier([who] {
        if (!switchTo(who))
            ::_exit(126);
    });
}

bool giveTree(const QString &path, const Identity &who)
{
    return giveAt(AT_FDCWD, QFile::encodeName(path).constData(), who);
}

}

/*
 * Inspects, creates and removes directories that other local users can reach, judging the
 * directory a descriptor actually opened rather than a name. One rule, statProblem, decides
 * ownership for create, ownershipProblem, isPrivate and removeTree. entriesOf snapshots a
 * directory's names, and removeContents and walk recurse over that snapshot, opening each real
 * sub-directory with openat below its parent's descriptor.
 */
#include "privatedirectory.h"

#include "posixfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Opening with these flags fails on a link or a non-directory, so a valid descriptor always refers
// to a real directory.
const int DirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Installations are shallow; a deeper tree is not walked further.
const int MaxWalkDepth = 64;

// Returns why a stat result fails: a link, not a directory, a foreign owner, or group/other write;
// empty otherwise.
QString statProblem(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("not a directory");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("writable by other users");
    return QString();
}

// The names in a directory, read through a duplicate so the caller's descriptor stays usable.
QList<QByteArray> entriesOf(int directoryFd)
{
    QList<QByteArray> names;
    // closedir closes the descriptor fdopendir was given, so working on a duplicate keeps
    // directoryFd open for the caller's later *at calls.
    const int copy = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (::strcmp(entry->d_name, ".") != 0 && ::strcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

void removeContents(int directoryFd)
{
    // Iterates a finished snapshot of names, so removals never happen while a readdir stream is
    // open.
    for (const QByteArray &name : entriesOf(directoryFd)) {
        struct stat st;
        if (::fstatat(directoryFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // If the directory was swapped for a link after fstatat, this open fails and the
            // unlinkat below removes the link itself.
            const UniqueFd sub(::openat(directoryFd, name.constData(), DirectoryFlags));
            if (sub.valid()) {
                // Failures inside are not reported here; anything left behind makes the rmdir
                // below fail, and at the top that failure is what removeTree returns.
                removeContents(sub.get());
                ::unlinkat(directoryFd, name.constData(), AT_REMOVEDIR);
                continue;
            }
        }
        // Files, links (the link itself) and whatever replaced a directory meanwhile.
        ::unlinkat(directoryFd, name.constData(), 0);
    }
}

// Calls visit with the unprefixed name of each non-directory entry named prefix plus one of names:
// prefix "old_" and names {"a"} match an entry "old_a", and visit gets "a".
void walk(int directoryFd, int depth, const QStringList &names, const QString &prefix,
          const std::function<void(int, const QString &)> &visit)
{
    for (const QByteArray &entry : entriesOf(directoryFd)) {
        struct stat st;
        if (::fstatat(directoryFd, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Depth starts at 0 for root; entries at depth 64 are still matched, and only their
            // sub-directories are skipped.
            if (depth >= MaxWalkDepth)
                continue;
            const UniqueFd sub(::openat(directoryFd, entry.constData(), DirectoryFlags));
            if (sub.valid())
                walk(sub.get(), depth + 1, names, prefix, visit);
            continue;
        }
        const QString name = QFile::decodeName(entry);
        if (name.startsWith(prefix) && names.contains(name.mid(prefix.size())))
            visit(directoryFd, name.mid(prefix.size()));
    }
}

// For "/tmp/x/" the clean form "/tmp/x" gives parent "/tmp" and name "x"; a path whose cleaned
// last part is empty, "." or ".." is refused.
bool splitPath(const QString &path, QByteArray *parent, QByteArray *name)
{
    const QString clean = QDir::cleanPath(path);
    const QFileInfo info(clean);
    if (info.fileName().isEmpty() || info.fileName() == QLatin1String("..") || info.fileName() == QLatin1String("."))
        return false;
    *parent = QFile::encodeName(info.path());
    *name = QFile::encodeName(info.fileName());
    return true;
}
}

bool PrivateDirectory::create(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0)
        return false;
    // mkdir() applies the umask, which may take away the owner's own rights.
    const UniqueFd fd(::open(encoded.constData(), DirectoryFlags));
    if (!fd.valid() || ::fchmod(fd.get(), 0700) != 0)
        return false;
    struct stat st;
    // Checked on the opened directory, so a substitute put at the name after mkdir fails here.
    return ::fstat(fd.get(), &st) == 0 && statProblem(st).isEmpty();
}

QString PrivateDirectory::ownershipProblem(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return statProblem(st);
}

QString PrivateDirectory::workingDirectoryProblem(const QString &path)
{
    // The number is decimal, at most nine digits, with no leading zero: corvane_temp_0 and
    // corvane_temp_123 match, corvane_temp_012 does not.
    static const QRegularExpression pattern(QStringLiteral("^corvane_temp_(0|[1-9][0-9]{0,8})$"));
    // A path with "." or ".." parts could lead anywhere through a linked component.
    if (!QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path)
        return QStringLiteral("not a plain absolute path");
    const QFileInfo info(path);
    // Only a direct child passes, since info.path() is everything before the last slash.
    if (info.path() != QDir::cleanPath(QDir::tempPath()))
        return QStringLiteral("not in the temporary directory");
    if (!pattern.match(info.fileName()).hasMatch())
        return QStringLiteral("not named as a working directory");
    return ownershipProblem(path);
}

// Stricter than ownershipProblem: no group or other permission bit may be set, read and execute
// included.
bool PrivateDirectory::isPrivate(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && statProblem(st).isEmpty()
           && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool PrivateDirectory::ensure(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    const UniqueFd fd(::open(encoded.constData(), DirectoryFlags));
    struct stat st;
    // An existing entry is adopted only when the descriptor shows a real directory owned by this
    // user.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return false;
    return isPrivate(path);
}

bool PrivateDirectory::removeTree(const QString &path)
{
    QByteArray parent;
    QByteArray name;
    if (!splitPath(path, &parent, &name))
        return false;
    const UniqueFd parentFd(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing parent means path is gone too, which counts as success; any other failure returns
    // false.
    if (!parentFd.valid())
        return errno == ENOENT;
    {
        const UniqueFd top(::openat(parentFd.get(), name.constData(), DirectoryFlags));
        if (!top.valid())
            return errno == ENOENT;
        // Checked on what was opened, not on the name: a swap after any earlier
        // check cannot make us empty someone else's directory.
        struct stat st;
        if (::fstat(top.get(), &st) != 0 || !statProblem(st).isEmpty())
            return false;
        removeContents(top.get());
    }
    // Anything removeContents left inside makes this fail, so the result is false.
    return ::unlinkat(parentFd.get(), name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The root itself is opened following links, unlike everything below it; a root that cannot be
// opened visits nothing.
void PrivateDirectory::findPrefixedEntries(const QString &root, const QStringList &names, const QString &prefix,
                                           const std::function<void(int directoryFd, const QString &name)> &visit)
{
    const UniqueFd rootFd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.valid())
        walk(rootFd.get(), 0, names, prefix, visit);
}

#ifndef PRIVATEDIRECTORY_H
#define PRIVATEDIRECTORY_H

#include <QString>
#include <QStringList>

#include <functional>

// File-system checks and removals for places that other local users can reach
// (the shared temporary directory) or could have prepared. Nothing here follows
// a symbolic link: entries are looked at with lstat semantics and opened below
// directory descriptors, so a link swapped in at any moment is never traversed.
class PrivateDirectory
{
public:
    PrivateDirectory() = delete;

    // Creates path as a new directory with mode 0700 whatever the umask; fails
    // when anything of that name exists already (it is never adopted).
    static bool create(const QString &path);

    // Empty when path is a real directory (not a link) owned by this user and
    // writable by nobody else; otherwise why not, for a log line.
    static QString ownershipProblem(const QString &path);

    // Empty when path may serve as a working directory of an earlier session:
    // directly inside the current temporary directory, named
    // "corvane_temp_<n>", and private as ownershipProblem() asks.
    static QString workingDirectoryProblem(const QString &path);

    // True when path is a real directory owned by this user that nobody else
    // can enter (no group or other permission at all).
    static bool isPrivate(const QString &path);
    // A per-user directory: made 0700 when missing, narrowed to 0700 when it is
    // this user's, then verified. False when someone else made it first.
    static bool ensure(const QString &path);

    // Removes path and everything below it without following any link (a link
    // is removed itself, its target stays). The top directory must pass
    // ownershipProblem() at the moment it is opened, else nothing is touched.
    // True when path is gone.
    static bool removeTree(const QString &path);

    // Calls visit(directoryFd, name) for each of names whose prefixed form
    // (prefix + name) is a non-directory entry of root or of any real
    // sub-directory below it; links to directories are not entered. The
    // descriptor is valid during the call only, for *at() calls on the entries.
    static void findPrefixedEntries(const QString &root, const QStringList &names, const QString &prefix,
                                    const std::function<void(int directoryFd, const QString &name)> &visit);
};

#endif

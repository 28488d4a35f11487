#ifndef NOFOLLOWFILEOPS_H
#define NOFOLLOWFILEOPS_H

#include <QString>

#include <sys/types.h>

// File operations on the installation that never act through a symbolic link at the last
// component of a path and never fall back to copying. Links among the directories above it
// are followed, so a data folder the player moved to another disk keeps working.
namespace NoFollowFileOps {

// Mode of the files and directories the updater creates: never writable by group or others.
constexpr mode_t FileMode = 0644;
constexpr mode_t ProgramMode = 0755;
constexpr mode_t DirMode = 0755;

// Renames only when nothing (not even a dangling link) is at to. QFile::rename would copy
// through a link it finds there.
bool renameNoReplace(const QString &from, const QString &to);

// True when something, a dangling link included, is at path.
bool entryExists(const QString &path);

// True for a symbolic link at path, whatever it points to.
bool isLink(const QString &path);

// Sets the mode of the regular file at path without following a link there.
bool setMode(const QString &path, mode_t mode);

// Creates path and its missing parents with DirMode, whatever the umask.
bool makePath(const QString &path);

} // namespace NoFollowFileOps

#endif

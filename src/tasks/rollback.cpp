/*
 * Undoes file operations in two ways. RollbackDataList keeps in-memory records of renames and
 * created files and directories and undoes them newest first. InstallJournal keeps a small text
 * file in a working directory: a pending journal lists new directories and, per replaced file, its
 * old identity and its set-aside and staged names; a committed journal lists files still to
 * delete. recover acts on whichever journal it finds, syncs the file system and only then removes
 * the journal.
 */
#include "rollback.h"

#include "nofollowfileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// from becomes oldPath and to becomes path, so a rename's record holds its result in path, and
// rollback renames path back to oldPath.
RollbackData::RollbackData(Operation operation, const QString &from, const QString &to)
    : path(to)
    , oldPath(from)
    , operation(operation)
{
}

RollbackData::RollbackData(Operation operation, const QString &path)
    : path(path)
    , operation(operation)
{
}

bool RollbackData::rollback(QObject *target) const
{
    switch (operation) {
    case Rename:
        // Renaming back never overwrites: if something now occupies the old name, this record
        // fails rather than destroy it.
        if (NoFollowFileOps::renameNoReplace(path, oldPath))
            return true;
        message(target, QStringLiteral("warning: rollback rename %1 to %2 failed")
                            .arg(oldPath, path));
        return false;
    case CreateFile:
        if (QFile::remove(path))
            return true;
        message(target, QStringLiteral("warning: rollback create file %1 failed").arg(path));
        return false;
    case CreateDir:
        // rmdir only removes an empty directory, so nothing inside is ever lost.
        if (QFileInfo(path).dir().rmdir(QDir(path).dirName()))
            return true;
        message(target, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
        return false;
    }
    qFatal("Should not reach here");
    return false;
}

// The text goes to the target's "message" member by name; AutoConnection queues it when target
// lives in another thread, and a null target drops it.
void RollbackData::message(QObject *target, const QString &text)
{
    if (target)
        QMetaObject::invokeMethod(target, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

void RollbackDataList::add(const RollbackData &data)
{
    records.append(data);
}

void RollbackDataList::appendList(const RollbackDataList &other)
{
    records.append(other.records);
}

void RollbackDataList::clear()
{
    records.clear();
}

// Undoes newest first, so a file goes before the directory created for it; it carries on after a
// failure, ends with an empty list and returns false if any step failed.
bool RollbackDataList::rollback(QObject *target)
{
    bool result = true;
    while (!records.isEmpty()) {
        const RollbackData data = records.takeLast();
        if (!data.rollback(target))
            result = false;
    }
    return result;
}

namespace {

const char JournalName[] = "install.journal";
// The first line of every journal; read() rejects a file that starts otherwise.
const QByteArray Header = "corvane install journal 1";

// Spaces are encoded too, which keeps the space-separated field count fixed for read().
QByteArray encodePath(const QString &path)
{
    // Keeps every line one line whatever a file is called.
    return QUrl::toPercentEncoding(path, "/");
}

// Only paths below the installation directory are acted on, whatever the file says.
bool isRelativeBelow(const QString &path)
{
    // "data/a.dat" passes; "/etc/x" and "data/../x" fail, and so does "./", because it names
    // nothing.
    if (path.startsWith(QLatin1Char('/')))
        return false;
    bool namesSomething = false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return false;
        namesSomething = namesSomething || (!part.isEmpty() && part != QLatin1String("."));
    }
    return namesSomething;
}

bool decodePath(const QByteArray &field, QString *path)
{
    *path = QString::fromUtf8(QByteArray::fromPercentEncoding(field));
    return isRelativeBelow(*path);
}

// What lstat found at a name, a link counting as itself; device and inode identify a file across
// renames and extra hard links.
struct Entry
{
    bool exists = false;
    bool isDir = false;
    quint64 device = 0;
    quint64 inode = 0;
};

Entry lookAt(const QString &path)
{
    Entry entry;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        entry.exists = true;
        entry.isDir = S_ISDIR(st.st_mode);
        entry.device = quint64(st.st_dev);
        entry.inode = quint64(st.st_ino);
    }
    return entry;
}

// A missing entry counts as already removed; a directory is never removed, and a link is unlinked
// itself.
bool removeFileAt(const QString &path)
{
    const Entry entry = lookAt(path);
    if (!entry.exists)
        return true;
    return !entry.isDir && ::unlink(QFile::encodeName(path).constData()) == 0;
}

// Makes a rename or unlink in the directory holding path durable by fsyncing that directory.
bool syncDirectoryOf(const QString &path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

InstallJournal::InstallJournal(const QString &workDir)
    : m_workDir(workDir)
{
}

QString InstallJournal::filePath() const
{
    return m_workDir + QLatin1Char('/') + QLatin1String(JournalName);
}

// Device and inode let recover tell the old file from a replacement, even under its set-aside
// name.
bool InstallJournal::identify(const QString &path, quint64 *device, quint64 *inode)
{
    const Entry entry = lookAt(path);
    if (!entry.exists || entry.isDir)
        return false;
    *device = entry.device;
    *inode = entry.inode;
    return true;
}

// syncfs flushes the whole file system holding path, covering changes in every directory of the
// installation at once.
bool InstallJournal::syncFileSystem(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

// Replaces the journal atomically: content goes to install.journal.new, is fsynced and renamed
// over the journal, then the directory is synced, so a reader sees the old journal or the new one,
// never part of one.
bool InstallJournal::write(const QByteArray &content) const
{
    if (m_workDir.isEmpty())
        return false;
    const QByteArray target = QFile::encodeName(filePath());
    const QByteArray temporary = target + ".new";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // An error or a zero-byte write stops the loop with written short, which makes ok false
        // below.
        if (n <= 0)
            break;
        written += n;
    }
    // The content must be on disk before the name points at it, and the name before the
    // installation is touched.
    const bool ok = written == content.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return syncDirectoryOf(filePath());
}

// Each file's identity is taken now, before anything is replaced. Each file becomes one line of
// seven fields: "file", the existed flag 0 or 1, device, inode and the three encoded paths.
bool InstallJournal::writePending(const QString &appRoot, const QStringList &newDirs, QList<File> files)
{
    QByteArray content = Header + "\npending\n";
    for (const QString &dir : newDirs)
        content += "dir " + encodePath(dir) + '\n';
    for (File &file : files) {
        file.existed = identify(appRoot + QLatin1Char('/') + file.path, &file.device, &file.inode);
        content += "file " + QByteArray(file.existed ? "1 " : "0 ") + QByteArray::number(file.device) + ' '
                   + QByteArray::number(file.inode) + ' ' + encodePath(file.path) + ' '
                   + encodePath(file.setAsidePath) + ' ' + encodePath(file.stagedPath) + '\n';
    }
    content += "end\n";
    return write(content);
}

// A committed journal only lists paths still to delete; recover removes them and rolls nothing
// back.
bool InstallJournal::writeCommitted(const QStringList &deletes)
{
    QByteArray content = Header + "\ncommitted\n";
    for (const QString &path : deletes)
        content += "delete " + encodePath(path) + '\n';
    content += "end\n";
    return write(content);
}

// A missing journal counts as removed; the directory sync is best effort and does not change the
// result.
bool InstallJournal::remove() const
{
    const QByteArray target = QFile::encodeName(filePath());
    if (::unlink(target.constData()) != 0 && errno != ENOENT)
        return false;
    syncDirectoryOf(filePath());
    return true;
}

// Gives true with None when there is no journal, true with Pending or Committed when every line
// parses, and false with Unreadable otherwise; on false the lists may be partly filled.
bool InstallJournal::read(State *state, QStringList *dirs, QList<File> *files, QStringList *deletes) const
{
    *state = None;
    const QByteArray path = QFile::encodeName(filePath());
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return true;
    *state = Unreadable;
    // Only a file of our own that nobody else could have written is acted on.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A committed journal with no deletes splits into the header, "committed", "end" and an empty
    // piece, the minimum of four.
    const QList<QByteArray> lines = file.readAll().split('\n');
    // A whole journal ends with "end" and a line break, so the last piece is empty.
    if (lines.size() < 4 || lines.at(0) != Header || lines.last() != QByteArray()
        || lines.at(lines.size() - 2) != "end")
        return false;
    const QByteArray kind = lines.at(1);
    if (kind != "pending" && kind != "committed")
        return false;
    // Only the lines between the kind and "end" are records; a record not allowed for this kind, a
    // wrong field count or a rejected path fails the whole journal.
    for (int i = 2; i < lines.size() - 2; ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        if (kind == "pending" && fields.size() == 2 && fields.at(0) == "dir") {
            QString dir;
            if (!decodePath(fields.at(1), &dir))
                return false;
            dirs->append(dir);
        } else if (kind == "pending" && fields.size() == 7 && fields.at(0) == "file") {
            File entry;
            bool deviceOk = false;
            bool inodeOk = false;
            entry.existed = fields.at(1) == "1";
            entry.device = fields.at(2).toULongLong(&deviceOk);
            entry.inode = fields.at(3).toULongLong(&inodeOk);
            // The existed flag must be exactly "0" or "1".
            if (!deviceOk || !inodeOk || (fields.at(1) != "0" && !entry.existed)
                || !decodePath(fields.at(4), &entry.path) || !decodePath(fields.at(5), &entry.setAsidePath)
                || !decodePath(fields.at(6), &entry.stagedPath))
                return false;
            files->append(entry);
        } else if (kind == "committed" && fields.size() == 2 && fields.at(0) == "delete") {
            QString target;
            if (!decodePath(fields.at(1), &target))
                return false;
            deletes->append(target);
        } else {
            return false;
        }
    }
    *state = kind == "pending" ? Pending : Committed;
    return true;
}

InstallJournal::State InstallJournal::state() const
{
    State found;
    QStringList dirs;
    QList<File> files;
    QStringList deletes;
    read(&found, &dirs, &files, &deletes);
    return found;
}

// Pending undoes the install, files newest first, then the listed directories in reverse order;
// Committed finishes the deletions; an unreadable journal is only warned about. Any journal found,
// even an unreadable one, is then synced and removed, and *ok tells whether every file was put
// back.
InstallJournal::State InstallJournal::recover(const QString &appRoot, QObject *target, bool *ok)
{
    State found;
    QStringList dirs;
    QList<File> files;
    QStringList deletes;
    bool allRestored = true;
    const QString root = appRoot + QLatin1Char('/');
    if (!read(&found, &dirs, &files, &deletes)) {
        RollbackData::message(target, QStringLiteral("warning: install journal %1 is unreadable, ignored")
                                          .arg(filePath()));
    } else if (found == Pending) {
        RollbackData::message(target, QStringLiteral("Restoring the installation an interrupted update left"));
        for (auto it = files.crbegin(); it != files.crend(); ++it) {
            const QString path = root + it->path;
            const QString aside = root + it->setAsidePath;
            // The staged copy goes first in every case; failing to remove it is warned about but
            // does not count against *ok.
            if (!removeFileAt(root + it->stagedPath))
                RollbackData::message(target, QStringLiteral("warning: could not remove %1").arg(root + it->stagedPath));
            // A file that did not exist before the install is removed; a directory at its name is
            // left and counts as a failure.
            if (!it->existed) {
                if (!removeFileAt(path)) {
                    RollbackData::message(target, QStringLiteral("warning: rollback create file %1 failed").arg(path));
                    allRestored = false;
                }
                continue;
            }
            const Entry atName = lookAt(path);
            const Entry atAside = lookAt(aside);
            const auto isOld = [&](const Entry &entry) {
                return entry.exists && !entry.isDir && entry.device == it->device && entry.inode == it->inode;
            };
            // Old file still at its name: only a second link at the aside name is dropped. Old
            // file only at the aside name: it is renamed back, replacing whatever now holds the
            // name. Old file at neither name: failure, and nothing is moved.
            if (isOld(atName)) {
                // Linked aside but not yet replaced: the second name goes.
                if (isOld(atAside))
                    ::unlink(QFile::encodeName(aside).constData());
            } else if (!isOld(atAside)
                       || ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()) != 0) {
                RollbackData::message(target, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(path, aside));
                allRestored = false;
            }
        }
        // Walked in reverse, so a directory listed after its parent is removed before it; a failed
        // rmdir only warns and leaves *ok alone.
        for (auto it = dirs.crbegin(); it != dirs.crend(); ++it) {
            // Only an empty directory goes; anything someone put there meanwhile stays.
            const QByteArray dir = QFile::encodeName(root + *it);
            if (::rmdir(dir.constData()) != 0 && errno != ENOENT)
                RollbackData::message(target, QStringLiteral("warning: rollback create dir %1 failed").arg(root + *it));
        }
    } else if (found == Committed) {
        // Deletions are best effort and never reported; a directory at a listed name is left in
        // place.
        for (const QString &path : std::as_const(deletes))
            removeFileAt(root + path);
    }
    if (found != None) {
        // What was restored must be on disk before the journal that says how is gone.
        syncFileSystem(appRoot);
        remove();
    }
    // ok may be null; with no journal or an unreadable one it reports true, because nothing was
    // attempted.
    if (ok)
        *ok = allRestored;
    return found;
}

#ifndef ROLLBACK_H
#define ROLLBACK_H

#include <QList>
#include <QString>
#include <QStringList>

class QObject;

// One undoable change to the disk.
class RollbackData
{
public:
    enum Operation {
        Rename = 0,     // path was renamed from oldPath; undo renames it back
        CreateFile = 1, // a file was created at path; undo deletes it
        CreateDir = 2   // a directory was created at path; undo removes it if empty
    };

    // For Rename: the file went from `from` to `to`.
    RollbackData(Operation operation, const QString &from, const QString &to);
    // For CreateFile and CreateDir.
    RollbackData(Operation operation, const QString &path);

    // Undoes the change. On failure sends one warning line to target and
    // returns false.
    bool rollback(QObject *target) const;
    // Invokes the method "message(QString)" of target (a task's log signal);
    // nothing happens for a null target.
    static void message(QObject *target, const QString &text);

    QString path;
    QString oldPath;
    Operation operation;
};

// The undo journal: records in the order the changes were made. Replaying
// undoes them newest first and empties the journal.
class RollbackDataList
{
public:
    RollbackDataList() = default;

    void add(const RollbackData &data);
    void appendList(const RollbackDataList &other);
    // Forgets the records without undoing anything.
    void clear();
    // Undoes every record, last in first out, and goes on past failures.
    // True if every undo step succeeded.
    bool rollback(QObject *target);

    QList<RollbackData> records;
};

// The install stage's journal on disk, in the working directory, so that a run killed in the
// middle of an installation can be undone (or finished) by the next one. Written before the
// first change and replaced whole (write, sync, rename) at each step, so that whatever moment
// a crash comes at, the file is either the previous version or the next one.
//
// A pending journal describes the installation as it was before the stage: every directory
// the stage creates, and every file it installs with the identity (device and inode) of the
// file that was there. The installed file is only ever renamed or linked aside, never
// changed, so that identity finds it again, at its name or at its set-aside name.
// A committed journal says the new files are all in place and lists what is still to delete.
// Paths are relative to the installation directory.
class InstallJournal
{
public:
    enum State { None, Pending, Committed, Unreadable };

    struct File
    {
        QString path;          // relative path of the installed file
        QString setAsidePath;  // where the stage sets it aside
        QString stagedPath;    // where the stage writes the new copy
        bool existed = false;  // false: a new file, removed again on undo
        quint64 device = 0;
        quint64 inode = 0;
    };

    explicit InstallJournal(const QString &workDir);

    QString filePath() const;
    State state() const;

    // Records the state of the files and directories before the stage touches them.
    // appRoot is the installation directory the relative paths are joined to.
    bool writePending(const QString &appRoot, const QStringList &newDirs, QList<File> files);
    // Everything is in place; what remains is deleting these paths.
    bool writeCommitted(const QStringList &deletes);
    bool remove() const;

    // Acts on a journal left by an interrupted run: a pending one is undone, file by file,
    // from the set-aside copies; a committed one has its deletions done. The journal is
    // removed afterwards. Lines go to target's "message" (see RollbackData::message).
    // Returns the state found; ok is false when some file could not be restored.
    State recover(const QString &appRoot, QObject *target, bool *ok = nullptr);

    // Flushes the whole file system that holds path (one call instead of one per file).
    static bool syncFileSystem(const QString &path);
    // The identity of the file at path, without following a link; false if there is none.
    static bool identify(const QString &path, quint64 *device, quint64 *inode);

private:
    bool write(const QByteArray &content) const;
    bool read(State *state, QStringList *dirs, QList<File> *files, QStringList *deletes) const;

    QString m_workDir;
};

#endif

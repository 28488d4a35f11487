/*
 * Installs the replace list in two passes under one rollback journal. execute checks for disk
 * room. makeSubtasksAndStart writes the install journal, then adds tasks that create the missing
 * directories and tasks that stage each file. When those finish, subtasksDone syncs to disk and
 * runs one placing task per file. After a second sync it marks the journal committed. Any failure,
 * including a journal write, rolls back through rollBack, which removes the journal file only when
 * every change was undone.
 */
#include "filereplacelisttaskspecification.h"

#include "runconfiguration.h"
#include "dircreatetaskspecification.h"
#include "diskspace.h"
#include "filereplacetaskspecification.h"

#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QThread>

#include <utility>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<FileReplaceSpecification> *replaces,
                                                                   QList<QString> *deletes,
                                                                   RunConfiguration *configuration, QObject *parent,
                                                                   double weight)
    // The new copies are hashed while written, which is bound by the processor: one per core.
    : ComposedTaskSpecification(qMax(2, QThread::idealThreadCount()), weight, parent)
    , m_replaces(replaces)
    , m_deletes(deletes)
    , m_configuration(configuration)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    // The room is checked against the installation root before any task or journal exists; a
    // refusal returns with nothing changed.
    if (!DiskSpace::ensure(this, m_configuration->installation().rootPath(),
                           DiskSpace::bytesToInstall(*m_replaces, m_configuration->m_tempDir,
                                                     m_configuration->m_hashedFiles,
                                                     m_configuration->installation().rootPath())))
        return;
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::reset()
{
    dropSubTasksAndReset();
    rollBack();
    // The next start begins again with the staging pass.
    m_pass = Staging;
}

void FileReplaceListTaskSpecification::rollBack()
{
    const bool undone = m_journal.rollback(this);
    // A journal file whose changes were not all undone stays on disk, so the next run can replay
    // it.
    if (m_journalWritten && undone) {
        InstallJournal::syncFileSystem(m_configuration->installation().rootPath());
        if (InstallJournal(m_configuration->m_tempDir).remove())
            m_journalWritten = false;
    }
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    m_pass = Staging;
    // An empty replace list writes no journal, and so nothing can be rolled back from disk for it.
    if (!m_replaces->isEmpty() && !writeJournal()) {
        emit message(QStringLiteral("Could not write the install journal %1")
                         .arg(InstallJournal(m_configuration->m_tempDir).filePath()));
        m_state = TaskRunning;
        errorCancel();
        return;
    }
    // Directories take 0.1 of the weight when any are missing. Example: 3 missing directories
    // weigh 0.1/3 each, and 10 files weigh 0.09 each, split into 0.081 for staging and 0.009 for
    // placing.
    makeFileReplaceTasks(makeSubdirTasks() > 0);
    m_state = TaskRunning;
    executeSubTasks();
}

bool FileReplaceListTaskSpecification::writeJournal()
{
    const QString appRoot = m_configuration->installation().rootPath();
    const QString root = appRoot + QLatin1Char('/');
    QSet<QString> seen;
    QStringList newDirs;
    QList<InstallJournal::File> files;
    files.reserve(m_replaces->size());
    for (const FileReplaceSpecification &file : std::as_const(*m_replaces)) {
        InstallJournal::File entry;
        entry.path = file.pureDestFilePath();
        entry.setAsidePath = file.oldDestFileName();
        entry.stagedPath = file.stagedDestFileName();
        files.append(entry);
        // Every level that is missing will be created, not only the deepest one.
        for (QString dir = QFileInfo(entry.path).path(); dir != QLatin1String(".") && !seen.contains(dir);
             dir = QFileInfo(dir).path()) {
            seen.insert(dir);
            if (!QFileInfo::exists(root + dir))
                newDirs.append(dir);
        }
    }
    newDirs.sort(Qt::CaseSensitive);
    // The directories are listed sorted and only when absent before the stage, so a rollback
    // removes only what this run made.
    m_journalWritten = InstallJournal(m_configuration->m_tempDir).writePending(appRoot, newDirs, files);
    return m_journalWritten;
}

int FileReplaceListTaskSpecification::makeSubdirTasks()
{
    const QString root = m_configuration->installation().rootPath() + QLatin1Char('/');
    QSet<QString> seen;
    QStringList missing;
    for (const FileReplaceSpecification &file : std::as_const(*m_replaces)) {
        // Unlike the journal, only each file's own directory is listed here, as an absolute path.
        const QString dir = QFileInfo(root + file.pureDestFilePath()).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir))
            missing.append(dir);
    }
    // Character order puts a parent before its sub-directories.
    missing.sort(Qt::CaseSensitive);
    for (const QString &dir : std::as_const(missing))
        addSubTask(new DirCreateTaskSpecification(dir, &m_journal, this, 0.1 / missing.size()));
    return missing.size();
}

namespace {
// Of each file's weight: writing and verifying its new copy, then putting it in place.
const double StagingWeight = 0.9;
}

void FileReplaceListTaskSpecification::makeFileReplaceTasks(bool withDirs)
{
    if (m_replaces->isEmpty())
        return;
    // m_fileWeight is kept for makePlacingTasks, so both passes share each file's weight.
    m_fileWeight = (withDirs ? 0.9 : 1.0) / m_replaces->size();
    for (FileReplaceSpecification &file : *m_replaces) {
        auto *task = new FileReplaceTaskSpecification(file, m_deletes, &m_journal, m_configuration, this,
                                                      m_fileWeight * StagingWeight);
        task->setSteps(FileReplaceTaskSpecification::StagingSteps);
        addSubTask(task);
    }
}

void FileReplaceListTaskSpecification::makePlacingTasks()
{
    // Runs only after a successful staging pass and the sync that follows it.
    for (FileReplaceSpecification &file : *m_replaces) {
        auto *task = new FileReplaceTaskSpecification(file, m_deletes, &m_journal, m_configuration, this,
                                                      m_fileWeight * (1.0 - StagingWeight));
        task->setSteps(FileReplaceTaskSpecification::PlacingSteps);
        addSubTask(task);
    }
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    const QString appRoot = m_configuration->installation().rootPath();
    bool failed = getStateFromSubTasks() != TaskFinished;
    // The staging pass returns here without calling the base, so the stage stays running for the
    // placing pass.
    if (!failed && m_pass == Staging && !m_replaces->isEmpty()) {
        // Every new copy is on disk before the first of them takes its name.
        InstallJournal::syncFileSystem(appRoot);
        m_pass = Placing;
        makePlacingTasks();
        executeSubTasks();
        return;
    }
    if (!failed && m_journalWritten) {
        // All in place and on disk before the journal says so; from then on the set-aside
        // copies may go.
        InstallJournal::syncFileSystem(appRoot);
        InstallJournal journal(m_configuration->m_tempDir);
        // A journal that cannot be marked committed but can be removed is not a failure; it is a
        // failure only when both writing and removing fail.
        if (!journal.writeCommitted(*m_deletes) && !journal.remove()) {
            emit message(QStringLiteral("Could not write the install journal %1").arg(journal.filePath()));
            failed = true;
        }
    }
    if (failed) {
        emit message(QStringLiteral("rolling back file updates"));
        rollBack();
        // Children that all finished leave the failure to the journal, so the stage cancels itself
        // here; failed children are left to the base to report.
        if (getStateFromSubTasks() == TaskFinished) {
            errorCancel();
            return;
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

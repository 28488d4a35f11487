#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "runconfiguration.h"
#include "filecopytaskspecification.h"
#include "filedeletetaskspecification.h"
#include "fileunziptaskspecification.h"
#include "nofollowfileops.h"
#include "putinplacetaskspecification.h"

#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(FileReplaceSpecification &file, QList<QString> *deletes,
                                                           RollbackDataList *stageJournal,
                                                           RunConfiguration *configuration, QObject *parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_file(file)
    , m_deletes(deletes)
    , m_stageJournal(stageJournal)
    , m_configuration(configuration)
{
}

QString FileReplaceTaskSpecification::destination() const
{
    return m_configuration->installation().rootPath() + QLatin1Char('/') + m_file.pureDestFilePath();
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QStringLiteral("add/replace %1").arg(m_file.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::reset()
{
    dropSubTasksAndReset();
    m_journal.rollback(this);
    m_replaced = false;
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString root = m_configuration->installation().rootPath() + QLatin1Char('/');
    const QString source = m_configuration->m_tempDir + QLatin1Char('/') + m_file.fileName;
    const QString dest = destination();
    const QString old = root + m_file.oldDestFileName();
    const QString staged = root + m_file.stagedDestFileName();

    // The new copy is written and verified under its "_new_" name first and only then put in
    // place. Until then the installed file stays where it is, whole, so a run that is killed
    // (or fails) while copying or unpacking leaves it, the updater's own program included, as
    // it was: at most a staged copy is left, which the next run replaces.
    const bool staging = m_steps != PlacingSteps;
    const bool placing = m_steps != StagingSteps;
    // Checked without following links: a dangling link at any of the names counts as there,
    // so it is set aside or removed, never written through.
    const bool destExists = NoFollowFileOps::entryExists(dest);
    const bool oldExists = NoFollowFileOps::entryExists(old);
    const bool staleStaged = staging && NoFollowFileOps::entryExists(staged);
    const int placeSteps = placing ? 1 + (destExists && oldExists ? 1 : 0) : 0;
    // Without a copy to write, the few quick steps share the whole weight.
    const double stepShare = staging ? 0.05 : 1.0 / placeSteps;
    const double writeShare = staging ? 1.0 - ((staleStaged ? 1 : 0) + placeSteps) * stepShare : 0.0;

    if (staleStaged)
        addSubTask(new FileDeleteTaskSpecification(true, staged, this, stepShare));
    if (staging && m_file.hasUnzip()) {
        addSubTask(new FileUnzipTaskSpecification(&m_journal, source, staged, this, writeShare * 0.8));
        addSubTask(new CheckSignatureTaskSpecification(staged, m_file.unzipMd5, true, this, writeShare * 0.2,
                                                       m_file.unzipSha256));
    } else if (staging) {
        // Verified while copying: the file in the working directory was checked by an earlier
        // stage and may have been replaced since.
        auto *copy =
            new FileCopyTaskSpecification(&m_journal, source, staged, m_file.md5, this, writeShare, m_file.sha256);
        // A file this run hashed as it fetched it, still as it was then, moves instead.
        copy->setHashedStamp(m_configuration->m_hashedFiles.value(m_file.fileName));
        addSubTask(copy);
    }
    if (placing && destExists) {
        if (oldExists)
            addSubTask(new FileDeleteTaskSpecification(true, old, this, stepShare));
        m_replaced = true;
    } else if (placing && oldExists) {
        // An interrupted run set the file aside and did not get to put the new one in its
        // place: that copy is the file being replaced. It stays if this install fails and
        // goes with the other set-aside copies if it succeeds.
        m_replaced = true;
    }
    if (placing)
        addSubTask(new PutInPlaceTaskSpecification(staged, dest, destExists ? old : QString(),
                                                   isExecutableFile(dest), &m_journal, this, stepShare));
    m_state = TaskRunning;
    executeSubTasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() == TaskFinished) {
        m_stageJournal->appendList(m_journal);
        m_journal.clear();
        const QString name = QFileInfo(m_file.pureDestFilePath()).fileName();
        if (m_steps != StagingSteps) {
            if (m_replaced && !Installation::isSpecialFileName(name))
                m_deletes->append(m_file.oldDestFileName());
            makeSingleFileExecutable(destination());
        }
        // Nothing more is needed from the finished steps; a release of thousands of files
        // would otherwise keep them all until the run ends.
        clearSubTasks();
    } else {
        m_journal.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::isExecutableFile(const QString &path)
{
    return Installation::isExecutableFile(path);
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    // Executable by everyone, writable only by the player: another user must not be able to
    // change a program the player runs.
    if (!isExecutableFile(path))
        return;
    NoFollowFileOps::setMode(path, NoFollowFileOps::ProgramMode);
}

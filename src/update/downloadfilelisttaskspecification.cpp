#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "diskspace.h"
#include "downloadfiletaskspecification.h"
#include "nofollowfileops.h"
#include "patchfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <utility>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<FileDownloadSpecification> *downloads,
                                                                     QNetworkAccessManager *manager, Mirrors *mirrors,
                                                                     Configuration *configuration, QObject *parent,
                                                                     double weight)
    : ComposedTaskSpecification(qMax(1, configuration->m_downloadStreams), weight, parent)
    , m_downloads(downloads)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
{
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubTasks();
    // Cleared so that the task, executed again, can end again.
    m_cancelPropagated = false;
    m_doneReported = false;
    m_totalSize = 0;
    m_wholeSize = 0;
    TaskSpecification::reset();
}

void DownloadFileListTaskSpecification::timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                                 bool &downloading)
{
    ComposedTaskSpecification::timeTick(downloadDone, downloadTotal, speed, downloading);
    downloadTotal = m_totalSize;
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (m_downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        finish();
        return;
    }
    quint64 total = 0;
    quint64 fetch = 0;
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads)) {
        total += file.size;
        fetch += file.isPatch() && m_patchMirrors ? file.patchSize : file.size;
    }
    if (!DiskSpace::ensure(this, m_configuration->m_tempDir, total))
        return;
    if (!makeSubDirs())
        return;

    emit message(QStringLiteral("Downloading files"));
    const double weight = 1.0 / m_downloads->size();
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads)) {
        if (file.isPatch() && m_patchMirrors)
            addSubTask(new PatchFileTaskSpecification(file, m_manager, m_mirrors, m_patchMirrors, m_configuration,
                                                      this, weight));
        else
            addSubTask(new DownloadFileTaskSpecification(file, m_manager, m_mirrors, m_configuration, this, weight));
    }
    m_totalSize = fetch;
    m_wholeSize = total;
    m_state = TaskRunning;
    executeSubTasks();
}

bool DownloadFileListTaskSpecification::makeSubDirs()
{
    QSet<QString> done;
    done.insert(QStringLiteral("."));
    const QDir temp(m_configuration->m_tempDir);
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads)) {
        const QString dir = QFileInfo(file.fileName).path();
        if (done.contains(dir))
            continue;
        if (!NoFollowFileOps::makePath(temp.filePath(dir))) {
            emit message(QStringLiteral("Could not create dir %1").arg(temp.canonicalPath() + QLatin1Char('/') + dir));
            errorCancel();
            return false;
        }
        done.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() == TaskFinished) {
        quint64 fetched = 0;
        int patched = 0;
        for (TaskSpecification *task : std::as_const(m_subTasks)) {
            if (auto *patch = qobject_cast<PatchFileTaskSpecification *>(task)) {
                fetched += patch->fetchedBytes();
                patched += patch->fellBack() ? 0 : 1;
            }
        }
        if (fetched > 0 || patched > 0) {
            for (const FileDownloadSpecification &file : std::as_const(*m_downloads))
                fetched += file.isPatch() && m_patchMirrors ? 0 : file.size;
            emit message(QStringLiteral("Fetched %1 KB instead of %2 KB: %3 of %4 files patched")
                             .arg((fetched + 999) / 1000)
                             .arg((m_wholeSize + 999) / 1000)
                             .arg(patched)
                             .arg(m_subTasks.size()));
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

/*
 * Fetches every entry of the download list into the working directory as one composed task running
 * up to the configured number of streams. makeSubtasksAndStart sums the sizes, checks for disk
 * room and makes the subdirectories, then topUp makes child tasks a small window ahead and runs
 * again each time a child finishes. An entry becomes a patch task when it has a patch and a patch
 * pool is set, and a whole-file download task otherwise. Patch tasks adjust m_totalSize as their
 * fetch size changes, timeTick reports that figure as the total, and subtasksDone logs the bytes
 * saved.
 */
#include "downloadfilelisttaskspecification.h"

#include "runconfiguration.h"
#include "diskspace.h"
#include "downloadfiletaskspecification.h"
#include "nofollowfileops.h"
#include "speedlimiter.h"
#include "patchfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <utility>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<FileDownloadSpecification> *downloads,
                                                                     QNetworkAccessManager *manager, Mirrors *mirrors,
                                                                     RunConfiguration *configuration, QObject *parent,
                                                                     double weight)
    : ComposedTaskSpecification(qMax(1, configuration->m_downloadStreams), weight, parent)
    , m_downloads(downloads)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
{
    // A zero or negative limit leaves m_limiter null, and the children get that null; a limit of
    // 500 becomes 500000 for the limiter, which is parented to this task.
    if (configuration->m_maxSpeed > 0)
        m_limiter = new SpeedLimiter(qint64(configuration->m_maxSpeed) * 1000, this);
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::reset()
{
    dropSubTasksAndReset();
    m_totalSize = 0;
    m_wholeSize = 0;
}

void DownloadFileListTaskSpecification::timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                                 bool &downloading)
{
    ComposedTaskSpecification::timeTick(downloadDone, downloadTotal, speed, downloading);
    // Only the total is replaced; the done bytes and speed still come from the base's sum over the
    // children.
    downloadTotal = m_totalSize;
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    // An empty list finishes at once, with no disk check and no directories made.
    if (m_downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        finish();
        return;
    }
    quint64 total = 0;
    quint64 fetch = 0;
    quint64 needed = 0;
    // A partial file left by an earlier attempt is continued: only the rest needs room.
    const auto rest = [this](const QString &name, quint64 size) {
        const qint64 partial = QFileInfo(m_configuration->m_tempDir + QLatin1Char('/') + name).size();
        // Example: a size of 1000 with 400 bytes already on disk needs 600; no partial file, or
        // one at or past the full size, counts as needing all 1000.
        return size - (partial > 0 && quint64(partial) < size ? quint64(partial) : 0);
    };
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads)) {
        total += file.size;
        if (file.isPatch() && m_patchMirrors) {
            // A patch already fetched adds nothing to the bytes to fetch, but the file it makes
            // still needs its room.
            const quint64 patch = file.patchFetched ? 0 : file.patchSize;
            fetch += patch;
            // The patch and the file it makes both lie in the working directory.
            needed += (patch ? rest(file.patchLocal, patch) : 0) + file.targetSize;
        } else {
            fetch += file.size;
            needed += rest(file.fileName, file.size);
        }
    }
    // When ensure refuses, the stage returns here before any task is made.
    if (!DiskSpace::ensure(this, m_configuration->m_tempDir, needed))
        return;
    if (!makeSubDirs())
        return;

    emit message(QStringLiteral("Downloading files"));
    // The total shown is the bytes to fetch, not the whole files' sizes; patches make the two
    // differ.
    m_totalSize = fetch;
    m_wholeSize = total;
    // topUp walks the list from the first entry on each start.
    m_nextToCreate = 0;
    topUp();
    m_state = TaskRunning;
    executeSubTasks();
}

void DownloadFileListTaskSpecification::connectSignals(TaskSpecification *child)
{
    ComposedTaskSpecification::connectSignals(child);
    // After the base's own slot: the successor is queued to start on a later turn and
    // finds the new tasks among the pending ones.
    connect(child, &TaskSpecification::finished, this, &DownloadFileListTaskSpecification::topUp);
}

void DownloadFileListTaskSpecification::topUp()
{
    // The tasks are made only a few ahead of the running streams: a release of a hundred
    // thousand files would otherwise hold as many task objects before its first request.
    // Tasks not yet made count as no progress, as do pending ones.
    if (m_userCanceled || m_cancelPropagated)
        return;
    // Example: 4 streams allow up to 8 tasks pending or running at once. The weight divides by the
    // list size, which is never zero here because an empty list finishes before any task exists.
    const int window = 2 * maxRunning();
    const double weight = 1.0 / m_downloads->size();
    while (m_nextToCreate < m_downloads->size() && m_pendingTasks.size() + m_runningTasks.size() < window) {
        const FileDownloadSpecification &file = m_downloads->at(m_nextToCreate);
        if (file.isPatch() && m_patchMirrors) {
            auto *task = new PatchFileTaskSpecification(file, m_manager, m_mirrors, m_patchMirrors, m_configuration,
                                                        this, weight);
            task->setSpeedLimiter(m_limiter);
            connect(task, &PatchFileTaskSpecification::fetchSizeChanged, this,
                    [this](qint64 delta) { m_totalSize = quint64(qint64(m_totalSize) + delta); });
            addSubTask(task);
        } else {
            auto *task = new DownloadFileTaskSpecification(file, m_manager, m_mirrors, m_configuration, this, weight);
            task->setSpeedLimiter(m_limiter);
            addSubTask(task);
        }
        ++m_nextToCreate;
    }
}

bool DownloadFileListTaskSpecification::makeSubDirs()
{
    QSet<QString> done;
    // A file at the top level has "." as its path; seeding the set keeps that from being created.
    done.insert(QStringLiteral("."));
    const QDir temp(m_configuration->m_tempDir);
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads)) {
        const QString dir = QFileInfo(file.fileName).path();
        if (done.contains(dir))
            continue;
        if (!NoFollowFileOps::makePath(temp.filePath(dir))) {
            emit message(QStringLiteral("Could not create dir %1").arg(temp.canonicalPath() + QLatin1Char('/') + dir));
            // The stage cancels on the first directory that cannot be made, and false stops
            // makeSubtasksAndStart.
            errorCancel();
            return false;
        }
        done.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::subtasksDone()
{
    // The closing line is built only when every child finished.
    if (getStateFromSubTasks() == TaskFinished) {
        quint64 fetched = 0;
        int patched = 0;
        for (TaskSpecification *task : std::as_const(m_subTasks)) {
            if (auto *patch = qobject_cast<PatchFileTaskSpecification *>(task)) {
                fetched += patch->fetchedBytes();
                // A patch task that fell back still adds the bytes it fetched but is not counted
                // as patched.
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
    // The base ends the task in every case, whether or not a line was logged.
    ComposedTaskSpecification::subtasksDone();
}

#include "downloadfilelisttaskspecification.h"

#include "runconfiguration.h"
#include "diskspace.h"
#include "downloadfiletaskspecification.h"
#include "nofollowfileops.h"
#include "speedlimiter.h"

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
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads))
        total += file.size;
    if (!DiskSpace::ensure(this, m_configuration->m_tempDir, total))
        return;
    if (!makeSubDirs())
        return;

    emit message(QStringLiteral("Downloading files"));
    m_totalSize = total;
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
    const int window = 2 * maxRunning();
    const double weight = 1.0 / m_downloads->size();
    while (m_nextToCreate < m_downloads->size() && m_pendingTasks.size() + m_runningTasks.size() < window) {
        auto *task = new DownloadFileTaskSpecification(m_downloads->at(m_nextToCreate), m_manager, m_mirrors,
                                                       m_configuration, this, weight);
        task->setSpeedLimiter(m_limiter);
        addSubTask(task);
        ++m_nextToCreate;
    }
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

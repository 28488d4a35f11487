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
    const double weight = 1.0 / m_downloads->size();
    for (const FileDownloadSpecification &file : std::as_const(*m_downloads)) {
        auto *task = new DownloadFileTaskSpecification(file, m_manager, m_mirrors, m_configuration, this, weight);
        task->setSpeedLimiter(m_limiter);
        addSubTask(task);
    }
    m_totalSize = total;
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

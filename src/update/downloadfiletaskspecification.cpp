#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "runconfiguration.h"
#include "downloadtaskspecification.h"
#include "mirrors.h"

#include <QFile>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const FileDownloadSpecification &file,
                                                             QNetworkAccessManager *manager, Mirrors *mirrors,
                                                             RunConfiguration *configuration, QObject *parent,
                                                             double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_file(file)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::reset()
{
    dropSubTasksAndReset();
    m_download = nullptr;
}

void DownloadFileTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() == TaskFinished) {
        releaseSubTasks();
        m_download = nullptr;
    }
    ComposedTaskSpecification::subtasksDone();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    const QString local = m_configuration->m_tempDir + QLatin1Char('/') + m_file.fileName;
    const QString remote = m_file.section + QLatin1Char('/') + m_file.fileName;
    m_download = new DownloadTaskSpecification(m_manager, m_mirrors, remote, local, qint64(m_file.size), this, 0.8);
    m_download->setSpeedLimiter(m_limiter);
    m_download->setSha256Wanted(!m_file.sha256.isEmpty());
    addSubTask(m_download);

    auto *check = new CheckSignatureTaskSpecification(local, m_file.md5, false, this, 0.2, m_file.sha256);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    // The check comes after the transfer has ended: it judges the digests taken on the way in.
    DownloadTaskSpecification *download = m_download;
    connect(download, &TaskSpecification::finished, check, [download, check] {
        check->setComputedDigests(download->md5Digest(), download->sha256Digest());
    });
    addSubTask(check);

    m_state = TaskRunning;
    executeSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    const QString local = m_configuration->m_tempDir + QLatin1Char('/') + m_file.fileName;
    if (pass) {
        // Judged on the bytes as they were written: the install stage may take this very file.
        m_configuration->m_hashedFiles.insert(m_file.fileName, FileStamp::of(local));
        return;
    }
    m_configuration->m_hashedFiles.remove(m_file.fileName);
    // A continued file mixes what one mirror sent with what came before, perhaps from
    // another: blaming the last one would let a mirror that cuts a corrupt beginning short
    // have good mirrors dropped. The file comes whole, and that copy is judged.
    if (m_download && m_download->wasResumed()) {
        emit message(QStringLiteral("md5 sum for %1 failed after resuming, fetching the whole file").arg(m_file.fileName));
    } else {
        emit message(QStringLiteral("md5 sum for %1 failed, invalidating mirror and retrying").arg(m_file.fileName));
        if (m_download)
            m_mirrors->removeMirror(m_download->mirrorData().name);
    }
    // The check goes on to finish() after this slot; a cancel asked for meanwhile must end
    // the task as cancelled rather than be wiped out by the retry.
    if (m_userCanceled) {
        clearSubTasks();
        m_download = nullptr;
        userCancel();
        return;
    }
    // The whole file comes again, never continued: a kept prefix may be where the fault lies.
    QFile::remove(local);
    reset();
    makeSubtasksAndStart();
}

#include "downloadtaskspecification.h"

#include "speedlimiter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager, Mirrors *mirrors,
                                                     const QString &remotePath, const QString &localFile,
                                                     qint64 expectedSize, QObject *parent, double progressShare)
    : TaskSpecification(parent, progressShare)
    , m_manager(manager)
    , m_mirrorPool(mirrors)
    , m_reply(nullptr)
    , m_idleTicks(0)
    , m_remotePath(remotePath)
    , m_localPath(localFile)
    , m_file(localFile)
    , m_lastTickBytes(0)
    , m_bytesTotal(expectedSize)
    , m_initialBytesTotal(expectedSize)
    , m_bytesReceived(0)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    dropReply();
}

void DownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Downloading %1").arg(m_remotePath));
    m_state = TaskRunning;
    startDownload();
}

QString DownloadTaskSpecification::attemptAddress() const
{
    return m_mirrorData.url + QLatin1Char('/') + m_remotePath;
}

QUrl DownloadTaskSpecification::attemptUrl() const
{
    // The remote path is a file name, not a piece of address: each of its segments is
    // percent-encoded, so "#", "?", "%" and the like reach the mirror as themselves.
    QByteArray address = QUrl(m_mirrorData.url).toEncoded();
    const QStringList segments = m_remotePath.split(QLatin1Char('/'));
    for (const QString &segment : segments)
        address += '/' + QUrl::toPercentEncoding(segment);
    return QUrl::fromEncoded(address, QUrl::StrictMode);
}

void DownloadTaskSpecification::startDownload()
{
    switch (m_mirrorPool->getRandomMirror(m_mirrorData)) {
    case 0:
        m_mirrorReleased = false;
        break;
    case 2:
        // Every mirror is busy: try again once any request of the run has ended. Queued,
        // so the transfer that ended has given its mirror back by then.
        connect(m_manager, &QNetworkAccessManager::finished, this,
                &DownloadTaskSpecification::onOtherDownloadFinished,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        return;
    default:
        // The pool has said so in the log, once for the whole run.
        errorCancel();
        return;
    }

    if (!openLocalFile()) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_localPath));
        m_mirrorPool->releaseMirror(m_mirrorData.name);
        m_mirrorData.name = QString();
        errorCancel();
        return;
    }

    QNetworkRequest request{ attemptUrl() };
    // A mirror that redirects is a broken mirror; its status is judged like any other.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (m_resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resumeFrom) + '-');
        emit message(QStringLiteral("Resuming %1 at %2 bytes").arg(m_remotePath, QString::number(m_resumeFrom)));
    }
    m_statusChecked = false;
    m_replyFinished = false;
    m_reply = m_manager->get(request);
    if (!m_reply) {
        emit error(QStringLiteral("Download failed to initialize"));
        m_file.close();
        QFile::remove(m_localPath);
        m_mirrorPool->releaseMirror(m_mirrorData.name);
        m_mirrorData.name = QString();
        errorCancel();
        return;
    }
    // Some replies (local files) are complete at once and report through queued signals;
    // only one that ended with an error is a failed attempt here.
    if (!m_reply->isRunning() && m_reply->error() != QNetworkReply::NoError) {
        errorRetry(m_reply->errorString());
        return;
    }
    // Back-pressure: when the disk is slower than the network, the reply stops reading from
    // the socket instead of holding the rest of the body in memory.
    m_reply->setReadBufferSize(ReadBufferSize);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

bool DownloadTaskSpecification::openLocalFile()
{
    m_resumeFrom = 0;
    if (resumable()) {
        // What is there is continued only when it is plainly this transfer's own partial
        // file: a regular file of the player's, not a link, not shared by another name.
        const int fd = ::open(QFile::encodeName(m_localPath).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat status {};
            const bool usable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                                && status.st_uid == ::geteuid() && status.st_nlink == 1 && status.st_size > 0
                                && status.st_size < m_initialBytesTotal;
            const qint64 size = usable ? qint64(status.st_size) : 0;
            // The hashes already cover what the earlier attempts of this run wrote; a file of
            // another length (another run, a failed flush) is hashed from disk once.
            if (usable && (m_hashedBytes == size || hashPrefix(fd, size)) && ::lseek(fd, size, SEEK_SET) == size
                && m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
                m_resumeFrom = size;
                m_bytesReceived = size;
                m_lastTickBytes = size;
                if (m_bytesTotal > 0)
                    setProgress(qMin(1.0, double(m_bytesReceived) / double(m_bytesTotal)));
                return true;
            }
            ::close(fd);
        }
    }
    discardPartial();
    // A new file: the name is unlinked first (a link there goes, not its target), and
    // NewOnly refuses whatever appears there meanwhile. Never writable by others.
    QFile::remove(m_localPath);
    m_file.setFileName(m_localPath);
    return m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther);
}

bool DownloadTaskSpecification::hashPrefix(int fd, qint64 size)
{
    // Read and hashed by the hasher's worker while the rest is requested; the new bytes
    // queue behind it.
    m_hasher.reset(m_sha256Wanted);
    m_hashedBytes = 0;
    if (!m_hasher.addFile(fd, size))
        return false;
    m_hashedBytes = size;
    return true;
}

void DownloadTaskSpecification::discardPartial()
{
    if (m_file.isOpen())
        m_file.close();
    if (resumable())
        QFile::remove(m_localPath);
    m_hasher.reset(m_sha256Wanted);
    m_hashedBytes = 0;
}

bool DownloadTaskSpecification::restartFile()
{
    if (!m_file.resize(0) || !m_file.seek(0))
        return !localFailure(m_file.errorString());
    m_hasher.reset(m_sha256Wanted);
    m_hashedBytes = 0;
    m_resumeFrom = 0;
    m_bytesReceived = 0;
    m_lastTickBytes = 0;
    setProgress(0.0);
    return true;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_statusChecked)
        checkStatus();
}

bool DownloadTaskSpecification::checkStatus()
{
    if (!m_reply)
        return true;
    m_statusChecked = true;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool ok = false;
    int code = status.toInt(&ok);
    if (!status.isValid() || (ok && code == 200)) {
        // The whole file came instead of the rest (a server without ranges, or no HTTP at
        // all): still a good mirror, it only costs the prefix.
        if (m_resumeFrom > 0) {
            emit message(QStringLiteral("%1 ignored the range request, fetching %2 from the start")
                             .arg(attemptAddress(), m_remotePath));
            return restartFile();
        }
        return true;
    }
    if (!ok)
        code = 0;
    if (m_resumeFrom > 0 && code == 206) {
        // Only the rest of this very file, to its promised end, may be appended.
        static const QRegularExpression pattern(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18})$"));
        const QString range = QString::fromLatin1(m_reply->rawHeader("Content-Range")).trimmed();
        const QRegularExpressionMatch match = pattern.match(range);
        if (match.hasMatch() && match.captured(1).toLongLong() == m_resumeFrom
            && match.captured(2).toLongLong() == m_initialBytesTotal - 1
            && match.captured(3).toLongLong() == m_initialBytesTotal)
            return true;
        m_mirrorPool->removeMirror(m_mirrorData.name);
        return !errorRetry(QStringLiteral("%1 returned 206 with Content-Range \"%2\" for a request from byte %3")
                               .arg(attemptAddress(), range, QString::number(m_resumeFrom)));
    }
    // A range past the mirror's end: the kept prefix is no use there, the file starts over.
    const bool rangeRefused = m_resumeFrom > 0 && code == 416;
    if (!rangeRefused)
        m_mirrorPool->removeMirror(m_mirrorData.name);
    // The network library reports an error status itself, by a call already on its way:
    // aborting now would end the reply twice. Its short body is let through to the end
    // (and not written); the attempt is judged then.
    if (code >= 400 && m_reply->isRunning()) {
        m_rejectedStatus = code;
        m_rangeRefused = rangeRefused;
        return true;
    }
    m_rangeRefused = rangeRefused;
    m_rejectedStatus = code;
    return !rejectAttempt();
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    if (bytesTotal > 0 && m_bytesTotal == -1)
        m_bytesTotal = bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readData();
}

bool DownloadTaskSpecification::readData()
{
    // The expected size is a promise from the signed product list (an empty file promises
    // 0); a mirror sending more is broken or hostile and must not fill the disk. Without a
    // promise, a fixed cap.
    const qint64 limit = m_initialBytesTotal >= 0 ? m_initialBytesTotal : UnknownSizeLimit;
    // Nothing is written before the status has said what the body is.
    if (m_reply && !m_statusChecked && !checkStatus())
        return false;
    if (m_rejectedStatus && m_reply) {
        m_idleTicks = 0;
        m_rejectedBodyBytes += m_reply->skip(m_reply->bytesAvailable());
        // An endless error page is cut short, even at the cost of the library's complaint.
        if (m_rejectedBodyBytes > RejectedBodyLimit)
            return !rejectAttempt();
        return true;
    }
    while (m_reply) {
        m_idleTicks = 0;
        const qint64 available = m_reply->bytesAvailable();
        if (available <= 0)
            return true;
        if (!m_hasher.hasRoom()) {
            // The hasher is behind: the rest waits in the reply, whose full buffer holds the
            // mirror back, rather than this thread waiting for the hasher.
            m_waitingForHasher = true;
            const quint64 attempt = m_attempt;
            m_hasher.whenRoom(this, [this, attempt] {
                if (attempt == m_attempt)
                    onHasherRoom();
            });
            return true;
        }
        qint64 wanted = qMin(available, ChunkSize);
        if (m_limiter) {
            wanted = m_limiter->take(wanted);
            if (wanted == 0) {
                // The rest waits in the reply, whose full buffer holds the mirror back.
                m_throttled = true;
                m_limiter->waitForTokens(this, &DownloadTaskSpecification::onTokensAvailable);
                return true;
            }
        }
        // A piece of its own: the hasher holds it until hashed, on another thread.
        const QByteArray piece = m_reply->read(wanted);
        const qint64 got = piece.size();
        if (got == 0)
            return true;
        if (m_bytesReceived + got > limit) {
            // Not the promised file: nothing of it is worth continuing.
            discardPartial();
            return !errorRetry(QStringLiteral("file %1 on mirror %2 is larger than expected")
                                   .arg(m_remotePath, m_mirrorData.name));
        }
        // Straight to the descriptor, the file's own buffer left empty: one copy, and a full
        // disk shows as the system's error even after part of the piece went in.
        for (qint64 at = 0; at < got;) {
            const ssize_t written = ::write(m_file.handle(), piece.constData() + at, size_t(got - at));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return !localFailure(qt_error_string(errno));
            if (written == 0)
                return !localFailure(QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                                         .arg(m_localPath, QString::number(got), QString::number(at)));
            at += written;
        }
        m_unrequestedBytes += got;
        if (m_unrequestedBytes >= WriteBackStep) {
            m_writeBack.start(m_file.handle());
            m_unrequestedBytes = 0;
        }
        m_hasher.add(piece);
        m_hashedBytes += got;
        m_bytesReceived += got;
        if (m_bytesTotal > 0)
            setProgress(qMin(1.0, double(m_bytesReceived) / double(m_bytesTotal)));
    }
    return true;
}

void DownloadTaskSpecification::onTokensAvailable()
{
    disconnect(m_limiter, &SpeedLimiter::tokensAvailable, this, &DownloadTaskSpecification::onTokensAvailable);
    if (!m_reply || !readData())
        return;
    if (m_replyFinished && m_reply && m_reply->bytesAvailable() == 0)
        completeDownload();
}

void DownloadTaskSpecification::onHasherRoom()
{
    m_waitingForHasher = false;
    if (!m_reply || !readData())
        return;
    if (m_replyFinished && m_reply && m_reply->bytesAvailable() == 0)
        completeDownload();
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_reply)
        return;
    // A reply that ended without any status (refused, reset before the head) says nothing
    // about the range; one with a status is judged by it first.
    if (!m_statusChecked && (m_reply->error() == QNetworkReply::NoError
                             || m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        && !checkStatus())
        return;
    if (m_rejectedStatus) {
        rejectAttempt();
        return;
    }
    if (m_reply->error() != QNetworkReply::NoError) {
        const QString reason = m_reply->errorString();
        if (m_reply->error() == QNetworkReply::AuthenticationRequiredError) {
            m_mirrorPool->removeMirror(m_mirrorData.name);
            m_reply->close();
        }
        errorRetry(reason);
        return;
    }
    if (!readData())
        return;
    // The limiter or the hasher holds back the rest; the last wake-up finishes the transfer.
    if (m_reply && m_reply->bytesAvailable() > 0) {
        m_replyFinished = true;
        releaseMirror();
        return;
    }
    completeDownload();
}

void DownloadTaskSpecification::completeDownload()
{
    // A body that ends short of the promised size is an interrupted attempt (a reset can
    // pass for an orderly end): continued from where it stopped, not judged complete.
    if (resumable() && m_bytesReceived < m_initialBytesTotal) {
        errorRetry(QStringLiteral("file %1 on mirror %2 ended after %3 of %4 bytes")
                       .arg(m_remotePath, m_mirrorData.name, QString::number(m_bytesReceived),
                            QString::number(m_initialBytesTotal)));
        return;
    }
    // The last buffered bytes reach the disk here; a failure now would otherwise pass as success.
    if (!m_file.flush()) {
        localFailure(m_file.errorString());
        return;
    }
    m_reply->close();
    dropReply();
    // On disk by the time the install stage syncs, instead of all at once then.
    m_writeBack.start(m_file.handle());
    m_unrequestedBytes = 0;
    m_file.close();
    m_wasResumed = m_resumeFrom > 0;
    releaseMirror();
    // The last pieces may still be hashing: waiting for them here would hold up every other
    // transfer, so the ending comes when they are done.
    const quint64 attempt = m_attempt;
    m_awaitingDigests = true;
    m_hasher.whenHashed(this, [this, attempt] {
        if (attempt != m_attempt || m_state != TaskRunning)
            return;
        m_awaitingDigests = false;
        m_md5Result = m_hasher.md5();
        m_sha256Result = m_hasher.sha256();
        downloadFinished();
    });
}

bool DownloadTaskSpecification::rejectAttempt()
{
    const QString text = QStringLiteral("%1 returned %2").arg(attemptAddress(), QString::number(m_rejectedStatus));
    if (!m_rangeRefused)
        return errorRetry(text);
    // The mirror has no bytes past the prefix: not its fault, but the prefix is no use.
    resetDownload();
    discardPartial();
    emit message(QStringLiteral("%1, fetching %2 from the start").arg(text, m_remotePath));
    startDownload();
    return true;
}

void DownloadTaskSpecification::releaseMirror()
{
    // The mirror has sent all it will once its reply has ended. It is given back then, not
    // once the rest is read and hashed: transfers waiting for a mirror look again when a
    // reply's end is reported, and only then.
    if (!m_mirrorReleased)
        m_mirrorPool->releaseMirror(m_mirrorData.name);
    m_mirrorReleased = true;
}

void DownloadTaskSpecification::downloadFinished()
{
    emit message(QStringLiteral("Downloading %1 finished").arg(m_remotePath));
    finish();
}

bool DownloadTaskSpecification::errorRetry(QString text)
{
    m_mirrorPool->addMirrorError(m_mirrorData.name);
    resetDownload();
    emit message(text);
    startDownload();
    return true;
}

bool DownloadTaskSpecification::localFailure(const QString &text)
{
    // A full or failing disk is no fault of the mirror: another mirror would fail the same
    // way, and counting it would empty the pool. The mirror is given back untouched and the
    // run stops, resumable once the disk is mended.
    resetDownload();
    emit message(text);
    errorCancel();
    return true;
}

void DownloadTaskSpecification::dropReply()
{
    if (m_limiter)
        disconnect(m_limiter, &SpeedLimiter::tokensAvailable, this, &DownloadTaskSpecification::onTokensAvailable);
    if (!m_reply)
        return;
    m_reply->disconnect(this);
    // Aborting ends the request now (an endless body would otherwise keep flowing until the
    // deletion) and makes the manager report it finished, which is what wakes transfers
    // waiting for a mirror; a reply merely deleted never reports, and they would wait forever.
    // A reply that has already finished was reported then and must not be ended twice.
    if (m_reply->isRunning())
        m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
}

void DownloadTaskSpecification::stopWaitingForMirror()
{
    disconnect(m_manager, &QNetworkAccessManager::finished, this,
               &DownloadTaskSpecification::onOtherDownloadFinished);
}

void DownloadTaskSpecification::resetDownload()
{
    // An ending still waiting for the hashes belongs to the attempt that is over.
    ++m_attempt;
    m_awaitingDigests = false;
    m_hasher.cancelWhenHashed();
    releaseMirror();
    m_mirrorReleased = false;
    if (!m_mirrorData.name.isNull())
        m_mirrorData.name = QString();
    dropReply();
    stopWaitingForMirror();
    m_idleTicks = 0;
    if (m_file.isOpen()) {
        m_file.close();
        // Without a promised size nothing is continued: the next attempt starts a new file.
        // An empty file is no prefix worth keeping.
        if (!resumable() || m_bytesReceived == 0) {
            QFile::remove(m_localPath);
            m_hashedBytes = 0;
        }
    }
    m_lastTickBytes = 0;
    m_recentTicks.clear();
    m_recentBytes = 0;
    m_rejectedStatus = 0;
    m_rejectedBodyBytes = 0;
    m_rangeRefused = false;
    m_throttled = false;
    m_waitingForHasher = false;
    m_unrequestedBytes = 0;
    m_replyFinished = false;
    m_statusChecked = false;
    m_resumeFrom = 0;
    m_bytesReceived = 0;
    m_bytesTotal = m_initialBytesTotal;
    setProgress(0.0);
}

void DownloadTaskSpecification::reset()
{
    resetDownload();
    TaskSpecification::reset();
}

void DownloadTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (m_state != TaskRunning)
        return;
    resetDownload();
    userCancel();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *)
{
    if (m_reply || m_awaitingDigests) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_remotePath));
        resetDownload();
    }
    stopWaitingForMirror();
    errorCancel();
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply *)
{
    stopWaitingForMirror();
    // A wake-up already queued may arrive after the transfer was cancelled or reset.
    if (!m_reply && m_state == TaskRunning)
        startDownload();
}

void DownloadTaskSpecification::timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                         bool &downloading)
{
    downloadDone = quint64(m_bytesReceived);
    downloadTotal = m_bytesTotal < 0 ? 0 : quint64(m_bytesTotal);
    speed = quint64(m_bytesReceived - m_lastTickBytes);
    m_lastTickBytes = m_bytesReceived;

    if (m_state != TaskRunning || !m_reply)
        return;
    if (m_throttled || m_waitingForHasher) {
        // Held back by the limiter or the hasher, not by the mirror: neither idle nor slow.
        m_throttled = false;
        m_idleTicks = 0;
        m_recentTicks.clear();
        m_recentBytes = 0;
        downloading = true;
        return;
    }
    ++m_idleTicks;
    if (m_idleTicks > m_mirrorData.timeout) {
        errorRetry(QStringLiteral("file %1 timed out on mirror %2").arg(m_remotePath, m_mirrorData.name));
        return;
    }
    // Any byte resets the idle count, so a mirror trickling a byte now and then would hold
    // the transfer for ever: the last SlowWindowTicks ticks together must bring enough.
    m_recentTicks.enqueue(qint64(speed));
    m_recentBytes += qint64(speed);
    if (m_recentTicks.size() > SlowWindowTicks)
        m_recentBytes -= m_recentTicks.dequeue();
    if (m_recentTicks.size() == SlowWindowTicks && m_recentBytes < SlowWindowTicks * MinimumBytesPerTick) {
        errorRetry(QStringLiteral("file %1 too slow on mirror %2: %3 bytes in %4 ticks")
                       .arg(m_remotePath, m_mirrorData.name, QString::number(m_recentBytes),
                            QString::number(SlowWindowTicks)));
        return;
    }
    downloading = true;
}

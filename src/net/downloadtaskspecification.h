#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include "mirrors.h"
#include "speedlimiter.h"
#include "streamhasher.h"
#include "taskspecification.h"
#include "writeback.h"

#include <QFile>
#include <QPointer>
#include <QQueue>
#include <QString>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// Fetches one remote file from a randomly chosen mirror of the pool into one local
// file. A failed attempt (network error, status other than 200, read or write error,
// too much data, no data for longer than the mirror's time-out, too little data over
// a minute) counts against its mirror and starts over on another mirror; the transfer
// gives up when the pool runs empty. A failure to write the local file is not the
// mirror's: it ends the transfer without blaming anyone. Redirects are never followed.
//
// With a promised size, a shorter local file (from a failed attempt, or left by an
// earlier run) is kept and continued with a range request; only 206 with the matching
// Content-Range continues it, a 200 starts it over, 416 drops it. Without a promised
// size the partial file is deleted after every failed attempt. The bytes are hashed as
// they arrive (the kept prefix once, from disk), so the file need not be read again.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // A body of unknown expected size may not grow beyond this.
    static constexpr qint64 UnknownSizeLimit = 64 * 1024 * 1024;
    // Largest piece taken from the reply at a time, written and handed to the hasher whole.
    static constexpr qint64 ChunkSize = 256 * 1024;
    // Most body bytes a reply holds in memory before it stops reading from the mirror.
    static constexpr qint64 ReadBufferSize = 4 * 1024 * 1024;
    // A large file's pages are sent on to the disk each time this much more has been written.
    static constexpr qint64 WriteBackStep = 16 * 1024 * 1024;
    // An attempt that brings fewer than SlowWindowTicks * MinimumBytesPerTick bytes over
    // its last SlowWindowTicks engine ticks is given up (1 KB/s over a minute).
    static constexpr int SlowWindowTicks = 60;
    static constexpr qint64 MinimumBytesPerTick = 1024;
    // Most bytes of an error page read (and dropped) before the reply is aborted.
    static constexpr qint64 RejectedBodyLimit = 64 * 1024;

    // expectedSize: the file's size, or -1 when not known. Manager and pool are
    // shared by the run and not owned.
    DownloadTaskSpecification(QNetworkAccessManager *manager, Mirrors *mirrors, const QString &remotePath,
                              const QString &localFile, qint64 expectedSize, QObject *parent,
                              double progressShare);
    // Drops a reply still in flight; neither releases a mirror nor touches the file.
    ~DownloadTaskSpecification() override;

    // Called by the engine's one-second tick through the task tree; also the idle watchdog.
    void timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed, bool &downloading) override;

    // The mirror of the current attempt. After a successful finish it still names
    // the mirror that served the file; empty before the first attempt and after a
    // failed one.
    const FTPSiteAccessData &mirrorData() const { return m_mirrorData; }
    // Shared by the run's transfers; null (the default): no limit. Set before execute().
    void setSpeedLimiter(SpeedLimiter *limiter) { m_limiter = limiter; }
    // Also hash the file with SHA-256. Set before execute().
    void setSha256Wanted(bool wanted) { m_sha256Wanted = wanted; }
    // The digests of the whole local file; empty until the transfer has finished.
    QByteArray md5Digest() const { return m_md5Result; }
    QByteArray sha256Digest() const { return m_sha256Result; }
    // The finished file continued bytes from before its last attempt: the mirror that
    // served the rest cannot be told apart from whoever served the beginning.
    bool wasResumed() const { return m_wasResumed; }
    QString remotePath() const { return m_remotePath; }
    QString localFile() const { return m_localPath; }

public slots:
    void execute() override;
    void reset() override;
    void userCanceled() override;
    // A sibling was cancelled while this transfer runs: abort and end with errorCancel().
    void handleOtherTaskCancelled(TaskSpecification *other) override;

protected:
    // Success: logs, gives the mirror back (keeping its name here) and finishes.
    virtual void downloadFinished();

    // One attempt on a mirror drawn from the pool.
    void startDownload();
    // Moves the available body to the file; false when it had to start a retry.
    bool readData();
    // Ends the attempt as failed, logs text and starts the next attempt. Returns true.
    bool errorRetry(QString text);
    // Ends the attempt without judging it: mirror released, reply dropped, the partial file
    // closed (and deleted when there is no promised size to continue it to).
    void resetDownload();
    // The local file could not be written: ends the attempt without blaming the mirror,
    // logs text and ends the transfer with errorCancel(). Returns true.
    bool localFailure(const QString &text);

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onOtherDownloadFinished(QNetworkReply *reply);
    void onTokensAvailable();
    void onHasherRoom();

private:
    bool resumable() const { return m_initialBytesTotal > 0; }
    // Gives the attempt's mirror back to the pool, once per attempt.
    void releaseMirror();
    // Opens the local file for this attempt: continues a kept prefix when it can (setting
    // m_resumeFrom), else starts a new file. False when neither works.
    bool openLocalFile();
    // Feeds the first size bytes of the open descriptor to the hashes; false on a read error.
    bool hashPrefix(int fd, qint64 size);
    // Judges the reply's status once; false when it started a retry.
    bool checkStatus();
    // Empties the local file and the hashes: the reply brings the file from byte 0.
    bool restartFile();
    // Forgets the kept prefix: the next attempt fetches the whole file.
    void discardPartial();
    // Judges an attempt refused by its status: a refused range starts the file over,
    // anything else is a failed attempt. Returns true.
    bool rejectAttempt();
    // The body is on disk: digests kept, reply dropped, transfer finished.
    void completeDownload();
    // The attempt's address as logged, and as requested (path segments percent-encoded).
    QString attemptAddress() const;
    QUrl attemptUrl() const;
    void dropReply();
    void stopWaitingForMirror();

    QNetworkAccessManager *m_manager;
    Mirrors *m_mirrorPool;
    QNetworkReply *m_reply;
    qint32 m_idleTicks;
    QString m_remotePath;
    QString m_localPath;
    // Opened by name for a new file, from a checked descriptor for a kept one.
    QFile m_file;
    qint64 m_lastTickBytes;
    qint64 m_bytesTotal;
    qint64 m_initialBytesTotal;
    qint64 m_bytesReceived;
    FTPSiteAccessData m_mirrorData;
    // Bytes of each of the attempt's last ticks, and their sum.
    QQueue<qint64> m_recentTicks;
    qint64 m_recentBytes = 0;
    // The error status (400 and above) of an attempt whose reply is let run to its end; 0: none.
    int m_rejectedStatus = 0;
    qint64 m_rejectedBodyBytes = 0;
    // The reply of a range request was refused with 416: the next attempt starts from 0.
    bool m_rangeRefused = false;
    QPointer<SpeedLimiter> m_limiter;
    // Held back by the limiter since the last tick: neither idle nor slow by the mirror's fault.
    bool m_throttled = false;
    // Reading paused until the hasher has room again.
    bool m_waitingForHasher = false;
    // The reply has ended, but the limiter holds back the rest of its body.
    bool m_replyFinished = false;
    bool m_statusChecked = false;
    // Where the current attempt's range starts; 0: a plain request.
    qint64 m_resumeFrom = 0;
    bool m_sha256Wanted = false;
    StreamHasher m_hasher;
    WriteBack m_writeBack;
    // Bytes written since the last write-back request.
    qint64 m_unrequestedBytes = 0;
    // Counts attempts, so that a late ending of an earlier one is recognised.
    quint64 m_attempt = 0;
    bool m_awaitingDigests = false;
    // The attempt's mirror was given back when its body ended; the name stays for mirrorData().
    bool m_mirrorReleased = false;
    // Bytes of the local file the hashes have seen.
    qint64 m_hashedBytes = 0;
    QByteArray m_md5Result;
    bool m_wasResumed = false;
    QByteArray m_sha256Result;
};

#endif

#ifndef UPDATESERVER_H
#define UPDATESERVER_H

#include "ratelimiter.h"
#include "serversettings.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

// The update server's two datagram services:
//  - versions and news (port 17384): "3" answers the channel versions, "*"
//    the news text (each request may end with one zero byte);
//  - banner (port 2009): 0x01 0x01 answers picture address "," click address.
// Answers go back to the sender, within the rate limit of the sender's
// prefix. Any other datagram is ignored. The settings file is looked at
// before each batch of answers and read again when it changed.
//
// Several threads serve at once, each with its own socket per address and
// service (the kernel spreads the datagrams over sockets sharing a port), and
// each receives and sends in batches. The settings are shared read-only.
class UpdateServer : public QObject
{
    Q_OBJECT
public:
    static const quint16 DefaultVersionPort = 17384;
    static const quint16 DefaultBannerPort = 2009;
    // Requests are two bytes; anything much longer is not ours.
    static const int MaxRequestSize = 16;
    // Largest settings file read; anything larger is refused.
    static const qint64 MaxSettingsSize = 1024 * 1024;

    explicit UpdateServer(const QString &settingsPath, QObject *parent = nullptr);
    ~UpdateServer() override;

    // Settings for start(). Threads: 0 means one per processor core.
    void setThreadCount(int count) { m_threadCount = count; }
    void setRateLimit(const ResponseRateLimiter::Config &config) { m_limitConfig = config; }
    void setClock(ResponseRateLimiter::Clock clock) { m_clock = std::move(clock); }
    void setVerbose(bool verbose) { m_verbose = verbose; }

    // Reads the settings, binds both services on every address (port 0: the
    // system chooses, the same for every address) and starts serving. False
    // with a reason when the settings cannot be read or a port is taken.
    bool start(const QList<QHostAddress> &bindAddresses, quint16 versionPort, quint16 bannerPort,
               QString *error = nullptr);
    bool start(const QHostAddress &bindAddress, quint16 versionPort, quint16 bannerPort,
               QString *error = nullptr);
    // Stops the threads and closes the sockets; also done on destruction.
    void stop();

    quint16 versionPort() const { return m_versionPort; }
    quint16 bannerPort() const { return m_bannerPort; }
    int threadCount() const { return int(m_workers.size()); }

    // Re-reads the settings file if it changed since the last read. A file
    // that is missing or unreadable keeps the settings in force.
    void reloadIfChanged();
    ServerSettings settings() const;

    // Counters since start, safe to read from any thread. Every request is
    // counted once: answered, limited (a valid request over the sender's
    // limit), or ignored; malformed requests are the ignored ones that are
    // not one of the requests above.
    qint64 answeredCount() const;
    qint64 limitedCount() const;
    qint64 ignoredCount() const;
    qint64 malformedCount() const;
    int loadCount() const;
    // The counters as one log line.
    QString countersText() const;

signals:
    // Settings reloads, warnings and (when verbose) every request, for the
    // log. Emitted from the serving threads too.
    void message(const QString &text);

private:
    struct Replies;
    struct Worker;
    enum Service { VersionService, BannerService };
    enum Outcome { Reply, Silent, Malformed };
    friend struct Worker;

    static Outcome answerFor(Service service, const char *request, int size, const Replies &replies,
                             const QByteArray **reply);
    // Under m_settingsMutex; what is to be logged goes to messages.
    bool load(QString *error, QStringList *messages);
    std::shared_ptr<const Replies> currentReplies();
    bool bindAll(const QList<QHostAddress> &addresses, quint16 *port, Service service, int threads,
                 QString *error);
    void serveLoop(Worker *worker);
    void serveBatch(Worker *worker, int fd, Service service);
    qint64 sum(int counter) const;

    QString m_settingsPath;
    int m_threadCount;
    ResponseRateLimiter::Config m_limitConfig;
    ResponseRateLimiter::Clock m_clock;
    bool m_verbose;
    quint16 m_versionPort;
    quint16 m_bannerPort;

    std::unique_ptr<ResponseRateLimiter> m_limiter;
    std::vector<std::unique_ptr<Worker>> m_workers;

    // Guards the settings and what the file looked like when last read.
    mutable std::mutex m_settingsMutex;
    std::shared_ptr<const Replies> m_replies;
    bool m_loaded;
    QByteArray m_content;
    qint64 m_size;
    qint64 m_modifiedNs;
    qint64 m_changedNs;
    quint64 m_inode;
    // The last read happened so soon after the file's last change that a
    // further change could carry the same time stamp: look again next time.
    bool m_recentRead;
    int m_loads;
};

#endif

#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include <QByteArray>
#include <QObject>
#include <QString>

class Installation;
class RunConfiguration;
class MainTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QTimer;

// Owns and drives one update run at a time: prepares it, runs the root task,
// relays its signals to the window and fetches the banner picture.
// Everything happens on the GUI thread.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum EngineState {
        EngineIdle = 0,
        EngineInitialized = 1,
        EngineRunning = 2,
        EngineFinished = 3,
        EngineCanceled = 4
    };
    Q_ENUM(EngineState)

    // Largest banner picture accepted, in bytes.
    static constexpr qint64 MaxBannerSize = 270000;

    UpdateEngine(RunConfiguration &configuration, QObject *parent);
    ~UpdateEngine() override;

    // Prepares a run; false (with the reason on fatalError) when no update is possible,
    // and always false once a fatal error has been reported.
    bool initialize();
    // Creates and starts the root task; call only after a successful initialize().
    bool startUpdate();
    // True while a run is prepared or running.
    bool busy() const;
    // Back to idle after a cancelled run, so that another run may be prepared.
    void reset();
    // Starts the banner query; the picture arrives later on bannerFound.
    void getBanner();

    // The proxy for the proxy setting: none when empty, otherwise an HTTP proxy on the
    // address's host and port (3128 when not given); "host:port" reads as
    // "http://host:port". False for an address that is not valid or names no host.
    static bool proxyFromSpecification(const QString &specification, QNetworkProxy *proxy);

    // Deletes the set-aside copies ("_old_" + special name) in dir and every real
    // directory below it, or puts one back under its name when that file is missing;
    // silent. Only the copy that holds the installation lock may call it.
    static void removeOldFiles(const QString &dir);

    // Removes this run's working directory and the session record.
    void cleanup();
    // Removes dir with everything below it, without following links (a link is
    // removed itself); only a directory of this user that nobody else can write.
    void cleanupDirectory(const QString &dir);

    EngineState state() const { return m_state; }
    QNetworkAccessManager *networkManager() const { return m_networkManager; }
    // True while a banner picture is being fetched.
    bool isFetchingBanner() const { return m_bannerReply != nullptr; }

public slots:
    // Asks the running root task to stop; the run then ends with updateCanceled().
    void cancelUpdate();

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(QString bannerUrl, QString clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();
    void onBannerReadyRead();

private:
    void dropBanner();
    // Undoes (or, when it had put everything in place, finishes) an installation that a
    // killed run left half done, before this run changes anything.
    void recoverInterruptedInstallation();
    // True while the recorded session holds the journal of an installation that was not
    // finished: its set-aside copies are then the only copies of the installed release.
    static bool installationInterrupted(const Installation &installation);

    EngineState m_state;
    RunConfiguration *m_configuration;
    Mirrors *m_mirrors;
    MainTaskSpecification *m_mainTask;
    QTimer *m_timer;
    QNetworkAccessManager *m_networkManager;
    QString m_bannerClickUrl;
    QNetworkReply *m_bannerReply;
    QByteArray m_bannerData;
    // A fatal error was reported (or is on its way): no run starts any more.
    bool m_fatalPending = false;
};

#endif

#include "updateengine.h"

#include "banner.h"
#include "runconfiguration.h"
#include "installationlock.h"
#include "maintaskspecification.h"
#include "mirrors.h"
#include "privatedirectory.h"
#include "rollback.h"
#include "tomcryptutil.h"
#include "updateinidata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char MirrorsFileName[] = "mirrors.ini";
const char UpdateIniFileName[] = "update.ini";
const quint16 DefaultProxyPort = 3128;
}

UpdateEngine::UpdateEngine(RunConfiguration &configuration, QObject *parent)
    : QObject(parent)
    , m_state(EngineIdle)
    , m_configuration(&configuration)
    , m_mirrors(nullptr)
    , m_mainTask(nullptr)
    , m_timer(nullptr)
    , m_networkManager(nullptr)
    , m_bannerReply(nullptr)
{
    connect(m_configuration, &RunConfiguration::message, this, &UpdateEngine::message);

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);

    m_networkManager = new QNetworkAccessManager(this);

    // Whatever the owner does while a fatal report is on its way (a message box runs
    // the event loop, an unattended start may fire), no run may start after it.
    connect(this, &UpdateEngine::fatalError, this, [this]() { m_fatalPending = true; });

    m_configuration->getProxyAndDownloadConcurrency();
    const QString proxySpec = m_configuration->m_proxy;
    QNetworkProxy proxy;
    if (proxyFromSpecification(proxySpec, &proxy)) {
        m_networkManager->setProxy(proxy);
    } else {
        m_fatalPending = true;
        // The owner connects to our signals only after construction, so the
        // report goes out once control is back in the event loop.
        const QString text = QStringLiteral("'%1' is an invalid proxy specification").arg(proxySpec);
        QMetaObject::invokeMethod(this, [this, text]() { emit fatalError(text); }, Qt::QueuedConnection);
    }
}

bool UpdateEngine::proxyFromSpecification(const QString &specification, QNetworkProxy *proxy)
{
    if (specification.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    // "host:port" is how proxies are usually written; read as a URL it would be a scheme
    // named after the host and no host at all.
    QString address = specification;
    if (!address.contains(QLatin1String("://")))
        address.prepend(QLatin1String("http://"));
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port(DefaultProxyPort)));
    return true;
}

UpdateEngine::~UpdateEngine()
{
    // Tasks hold replies of the network manager and places in the mirror pool, and
    // both are older children that would go first: a run still going (or a root
    // awaiting its deferred deletion) is released before them.
    const QList<TaskSpecification *> tasks = findChildren<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    m_mainTask = nullptr;
    qDeleteAll(tasks);
    if (m_bannerReply) {
        disconnect(m_bannerReply, nullptr, this, nullptr);
        delete m_bannerReply;
        m_bannerReply = nullptr;
    }
}

bool UpdateEngine::initialize()
{
    if (m_fatalPending)
        return false;
    try {
        crypt_init();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }

    const QDir appDir(m_configuration->installation().rootPath());
    if (!QFile::exists(appDir.absoluteFilePath(QLatin1String(MirrorsFileName)))) {
        emit fatalError(QStringLiteral("%1 is missing, cannot proceed.").arg(QLatin1String(MirrorsFileName)));
        return false;
    }

    // The lock is taken at program start; an engine used without that start takes it here.
    if (!InstallationLock::acquire(appDir.absolutePath())) {
        emit fatalError(QStringLiteral("Another copy of the updater is already working on this installation."));
        return false;
    }

    // Only the lock holder may put back what an interrupted installation changed.
    recoverInterruptedInstallation();

    int version = 0;
    QString dir;
    if (UpdateIniData::get(m_configuration->installation(), &version, nullptr, &dir)) {
        // The record and the temporary directory are within other users' reach:
        // a directory that is not plainly our own working directory is neither
        // resumed nor emptied, whatever the record says.
        const QString problem = PrivateDirectory::workingDirectoryProblem(dir);
        if (!problem.isEmpty()) {
            emit message(QStringLiteral("Session record dropped: %1 is not a working directory of this user (%2)")
                             .arg(dir, problem));
            dir.clear();
            UpdateIniData::cleanup(m_configuration->installation());
        } else if (version == m_configuration->m_clientVersion) {
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(version));
        } else {
            emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
            if (PrivateDirectory::removeTree(dir))
                emit message(QStringLiteral("Ok"));
            else
                emit message(QStringLiteral("Failed to remove directory"));
            dir.clear();
            UpdateIniData::cleanup(m_configuration->installation());
        }
    }

    if (!m_configuration->initalizeStart(dir))
        return false;

    UpdateIniData::modify(m_configuration->installation(), m_configuration->m_clientVersion, m_configuration->m_tempDir,
                          m_configuration->m_clientType);

    // Each preparation builds a fresh pool; an earlier one is no longer used by any task.
    if (m_mirrors)
        m_mirrors->deleteLater();
    m_mirrors = new Mirrors(this);
    m_mirrors->seedRandom(quint32(QDateTime::currentSecsSinceEpoch()));
    connect(m_mirrors, &Mirrors::fatalError, this, &UpdateEngine::fatalError);
    connect(m_mirrors, &Mirrors::message, this, &UpdateEngine::message);

    bool ok;
    if (m_configuration->m_channel == Alpha)
        ok = m_mirrors->initAlpha(appDir.absoluteFilePath(QLatin1String(UpdateIniFileName)),
                                  m_configuration->m_clientVersion);
    else
        ok = m_mirrors->initDefault(appDir.absoluteFilePath(QLatin1String(MirrorsFileName)),
                                    m_configuration->m_clientVersion);
    if (!ok)
        return false;

    m_state = EngineInitialized;
    return true;
}

bool UpdateEngine::startUpdate()
{
    m_mainTask = new MainTaskSpecification(m_networkManager, m_mirrors, m_configuration, this, 1.0);
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);

    m_state = EngineRunning;
    m_timer->start(1000);
    m_mainTask->execute();
    return true;
}

bool UpdateEngine::busy() const
{
    return m_state == EngineInitialized || m_state == EngineRunning;
}

void UpdateEngine::onTimer()
{
    if (m_state != EngineRunning || !m_mainTask)
        return;
    quint64 downloadDone = 0;
    quint64 downloadTotal = 0;
    quint64 speed = 0;
    bool downloading = false;
    m_mainTask->timeTick(downloadDone, downloadTotal, speed, downloading);
    emit downloadProgress(downloadDone, downloadTotal, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    m_timer->stop();
    // Only a run that checked a release statement vouches for the version it installed.
    if (m_configuration->requiresStatement())
        UpdateIniData::recordInstalled(m_configuration->installation(), m_configuration->m_clientVersion);
    cleanup();
    m_state = EngineFinished;
    emit message(QStringLiteral("Update successfully finished"));
    if (m_mainTask) {
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_state = EngineCanceled;
    if (m_mainTask && m_mainTask->state() == TaskSpecification::TaskUserCanceled)
        emit message(QStringLiteral("User aborted update"));
    if (m_mainTask) {
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::cancelUpdate()
{
    if (m_state == EngineRunning && m_mainTask)
        m_mainTask->userCanceled();
}

void UpdateEngine::reset()
{
    m_state = EngineIdle;
    if (m_mainTask) {
        disconnect(m_mainTask, nullptr, this, nullptr);
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
}

void UpdateEngine::cleanup()
{
    emit message(QStringLiteral("Remove temporary files..."));
    // The run's own directory, not whatever the record names now: it goes even
    // when the record cannot be read, and a record changed meanwhile cannot
    // point the removal elsewhere.
    const QString dir = m_configuration->m_tempDir;
    if (!dir.isEmpty() && PrivateDirectory::workingDirectoryProblem(dir).isEmpty())
        PrivateDirectory::removeTree(dir);
    UpdateIniData::cleanup(m_configuration->installation());
    emit message(QStringLiteral("Temporary files removed."));
}

void UpdateEngine::cleanupDirectory(const QString &dir)
{
    // Emptied without following links; the directory itself is removed too.
    PrivateDirectory::removeTree(dir);
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    // While an installation is half done its set-aside copies are the old release.
    if (installationInterrupted(Installation(dir)))
        return;
    const QString &prefix = Installation::specialFileRenamePrefix();
    // Special files may lie in any directory of the installation; links are
    // neither entered nor followed, and every call works below the directory's descriptor.
    PrivateDirectory::findPrefixedEntries(dir, Installation::specialFileNames(), prefix,
                                          [&prefix](int directoryFd, const QString &name) {
        const QByteArray file = QFile::encodeName(name);
        const QByteArray oldCopy = QFile::encodeName(prefix + name);
        // A run killed between setting the file aside and putting the new one in place
        // leaves only the copy: it goes back under its name, and the next install replaces it.
        struct stat st;
        if (::fstatat(directoryFd, file.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
            && ::renameat2(directoryFd, oldCopy.constData(), directoryFd, file.constData(), RENAME_NOREPLACE) == 0)
            return;
        ::unlinkat(directoryFd, oldCopy.constData(), 0);
    });
}

bool UpdateEngine::installationInterrupted(const Installation &installation)
{
    QString dir;
    return UpdateIniData::get(installation, nullptr, nullptr, &dir) && PrivateDirectory::workingDirectoryProblem(dir).isEmpty()
        && InstallJournal(dir).state() == InstallJournal::Pending;
}

void UpdateEngine::recoverInterruptedInstallation()
{
    QString dir;
    // Only a journal in a working directory of this user's is trusted to move files.
    if (!UpdateIniData::get(m_configuration->installation(), nullptr, nullptr, &dir) || !PrivateDirectory::workingDirectoryProblem(dir).isEmpty())
        return;
    bool restored = true;
    switch (InstallJournal(dir).recover(m_configuration->installation().rootPath(), this, &restored)) {
    case InstallJournal::Pending:
        emit message(restored ? QStringLiteral("Previous installation restored")
                              : QStringLiteral("Previous installation restored in part; this update replaces the rest"));
        break;
    case InstallJournal::Committed:
        emit message(QStringLiteral("Interrupted installation completed"));
        break;
    default:
        break;
    }
}

void UpdateEngine::getBanner()
{
    if (m_bannerReply)
        return;
    Banner *banner = new Banner(m_configuration->m_updateServer.host, m_configuration->m_updateServer.bannerPort, this);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    const QUrl url(bannerUrl);
    if (bannerUrl.isEmpty() || !url.isValid())
        return;
    // The address comes in an unauthenticated datagram: only a web picture is fetched.
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return;
    // A second answer while a picture is still on its way replaces the first transfer.
    if (m_bannerReply)
        dropBanner();

    m_bannerClickUrl = clickUrl;
    m_bannerData.clear();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_bannerReply = m_networkManager->get(request);
    connect(m_bannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(m_bannerReply, &QNetworkReply::metaDataChanged, this, &UpdateEngine::onBannermetaDataChanged);
    connect(m_bannerReply, &QIODevice::readyRead, this, &UpdateEngine::onBannerReadyRead);
}

void UpdateEngine::onBannermetaDataChanged()
{
    if (!m_bannerReply)
        return;
    const QVariant length = m_bannerReply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > MaxBannerSize)
        dropBanner();
}

void UpdateEngine::onBannerReadyRead()
{
    if (!m_bannerReply)
        return;
    // Counted as the bytes arrive, so a server that sends no length cannot make us hold an endless picture.
    m_bannerData += m_bannerReply->readAll();
    if (m_bannerData.size() > MaxBannerSize)
        dropBanner();
}

void UpdateEngine::onBannerDownloadFinished()
{
    if (!m_bannerReply)
        return;
    m_bannerData += m_bannerReply->readAll();
    m_bannerReply->deleteLater();
    m_bannerReply = nullptr;
    if (m_bannerData.size() > MaxBannerSize) {
        m_bannerData.clear();
        return;
    }
    const QByteArray data = m_bannerData;
    m_bannerData.clear();
    emit bannerFound(data, m_bannerClickUrl);
}

void UpdateEngine::dropBanner()
{
    QNetworkReply *reply = m_bannerReply;
    m_bannerReply = nullptr;
    m_bannerData.clear();
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

/*
 * Holds a run's settings: the constructor sets defaults and the statement keys built into the
 * program. getProxyAndDownloadConcurrency reads proxy, stream count and speed limit from
 * "update.ini", and initalizeStart picks the working directory, either a resumed session's or a
 * new one from createTempDir.
 */
#include "runconfiguration.h"

#include "inisettings.h"
#include "privatedirectory.h"
#include "releasestatement.h"

#include <QDir>
#include <QFileInfo>

namespace {
const int DefaultDownloadStreams = 6;
const int TempDirCandidates = 1000;
}

RunConfiguration::RunConfiguration(const Installation &installation)
    : QObject(nullptr)
    , m_channel(Stable)
    , m_clientVersion(0)
    , m_downloadStreams(0)
    , m_statementKeys(builtInStatementKeys())
    , m_allowDowngrade(false)
    , m_installation(installation)
{
}

QString RunConfiguration::settingsFilePath() const
{
    return m_installation.filePath(QStringLiteral("update.ini"));
}

void RunConfiguration::getProxyAndDownloadConcurrency()
{
    IniSettings settings(settingsFilePath());
    settings.beginGroup(QStringLiteral("update"));
    m_proxy = settings.value(QStringLiteral("proxy")).toString();
    // A missing, zero or negative stream count falls back to DefaultDownloadStreams (6).
    m_downloadStreams = settings.value(QStringLiteral("streams"), DefaultDownloadStreams).toInt();
    if (m_downloadStreams < 1)
        m_downloadStreams = DefaultDownloadStreams;
    bool ok = false;
    // A value that is not an integer, or is negative, means no speed limit (0).
    m_maxSpeed = settings.value(QStringLiteral("maxspeed")).toInt(&ok);
    if (!ok || m_maxSpeed < 0)
        m_maxSpeed = 0;
    settings.endGroup();
}

bool RunConfiguration::initalizeStart(const QString &sessionDir)
{
    // An empty session directory means there is nothing to resume, so a fresh directory is made.
    if (sessionDir.isEmpty())
        return createTempDir();
    m_tempDir = sessionDir;
    return true;
}

bool RunConfiguration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    base += QStringLiteral("corvane_temp_");

    // Tries "corvane_temp_0" up to "corvane_temp_999" and reports a fatal error once all 1000 are
    // taken or fail.
    for (int n = 0; n < TempDirCandidates; ++n) {
        const QString candidate = base + QString::number(n);
        // exists() follows links, so a dangling link is caught by isSymLink() and skipped too.
        if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink())
            continue;
        // The parent is made with its missing levels, the candidate itself
        // exclusively: a directory that appeared meanwhile (another copy, or
        // someone else in a shared /tmp) is never adopted.
        const QFileInfo info(candidate);
        if (!QDir().mkpath(info.absolutePath()))
            continue;
        // Mode 0700 whatever the umask: nobody else may read or plant files in it.
        if (PrivateDirectory::create(candidate)) {
            m_tempDir = candidate;
            return true;
        }
    }
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

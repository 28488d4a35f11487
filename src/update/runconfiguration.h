#ifndef RUNCONFIGURATION_H
#define RUNCONFIGURATION_H

#include "filestamp.h"
#include "installation.h"
#include "updatechecker.h"
#include "updateserveraddress.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

// What the update engine and its stages read of the run configuration: the
// installation, the target of the run and its working directory. The start-up
// settlement from the command line (Configuration) fills it in; the engine sets
// m_tempDir through initalizeStart when a run begins.
class RunConfiguration : public QObject
{
    Q_OBJECT
public:
    explicit RunConfiguration(const Installation &installation = Installation());

    const Installation &installation() const { return m_installation; }

    // Reads the section "update" of "update.ini" into m_proxy, m_downloadStreams and m_maxSpeed.
    void getProxyAndDownloadConcurrency();
    // Called by the update engine at each run start: adopts a resumed session's
    // directory, or makes a fresh one when sessionDir is empty.
    bool initalizeStart(const QString &sessionDir);
    // Makes a fresh "corvane_temp_<n>" in the system's temporary directory.
    bool createTempDir();

    UpdateChannel m_channel;
    QString m_clientType;
    int m_clientVersion;
    QString m_tempDir;
    QString m_proxy;
    int m_downloadStreams;
    // Download limit of all streams together, in KB/s (1 KB = 1000 bytes); 0: none.
    int m_maxSpeed = 0;
    // Public keys of the release statement. None: the product ini's signature alone
    // decides. Any: a run needs a statement signed with one of them, and no version
    // older than the one installed is taken unless m_allowDowngrade.
    // Starts as the keys built into the program.
    QList<QByteArray> m_statementKeys;
    // Set when the command line names the version and asks for "--allow-downgrade".
    bool m_allowDowngrade;
    // The update server asked for the latest version and the banner.
    UpdateServerAddress m_updateServer;

    bool requiresStatement() const { return !m_statementKeys.isEmpty(); }

    // Files of the working directory (by their relative name) that this run verified from
    // the digests taken while writing them, with the stamp they had then. Only the GUI thread
    // touches it.
    QHash<QString, FileStamp> m_hashedFiles;

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

protected:
    // Path of "update.ini" in the installation directory.
    QString settingsFilePath() const;

private:
    Installation m_installation;
};

#endif

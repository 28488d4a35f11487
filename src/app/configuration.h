#ifndef CONFIGURATION_H
#define CONFIGURATION_H

#include "runconfiguration.h"

#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

// The run configuration: settled once at start-up from the command line,
// "update.ini" and the latest-version service, then only read (the update
// engine sets m_tempDir through initalizeStart when a run begins). What the
// engine and its stages read is the RunConfiguration part; this class adds the
// settlement and what only the window shows.
class Configuration : public RunConfiguration
{
    Q_OBJECT
public:
    explicit Configuration(const Installation &installation = Installation());

    // Start-up settlement from QCoreApplication::arguments(); true when channel,
    // type and version are settled. Failures go out through fatalError, except
    // when the user aborts the latest-version query or the service has no entry.
    bool parseCommandLineOptions();
    // The same from an explicit argument list (entry 0 is the program).
    // "--allow-downgrade" may stand anywhere in it.
    bool parseCommandLineOptions(const QStringList &arguments);
    // The positional forms: "TYPE VERSION" or "--nouser [TYPE VERSION [LABEL [NEWS]]]".
    bool parsePositionalArguments(const QStringList &arguments);

    // The text for a command line that asks for information instead of an update
    // (first argument "--help", "-h" or "--version"): the command-line forms with the
    // exit statuses, or the version. A null string for every other command line.
    static QString informationRequested(const QStringList &arguments);

    // Sets m_channel and m_clientVersion from the section "Channel" of "update.ini".
    void getUpdateChannel();
    // Type from arguments[index], version from arguments[index + 1].
    bool getClientTypeVersion(const QStringList &arguments, int index);
    // Converts text into m_clientVersion unless a version is already set;
    // errorFormat's "%1" receives the rejected text.
    bool getClientVersionFromString(const QString &text, const QString &errorFormat);
    // Fills in the default type and, without a version, asks the latest-version service.
    bool getDefaultParameters();
    // Queries the service until it answers or the user aborts the retry dialog.
    // Returns (version text, label); both empty on abort or when the service
    // lists no entry for the channel. news is overwritten only on success.
    QPair<QString, QString> getLatestClientVersion(UpdateChannel channel, QString &news);
    // Answers the retry question of getLatestClientVersion instead of the message box:
    // true for Retry, false for Abort. An empty function restores the message box.
    void setRetryPrompt(const std::function<bool()> &askRetry) { m_askRetry = askRetry; }

    // True for the names of files in use while the updater runs (bare name, case-sensitive).
    static bool isSpecialFileName(const QString &fileName);

    // The shipped installation directory: the directory of the updater's executable.
    // A configuration's own directory is installation().rootPath().
    static QString getAppRootPath();
    static QString getUpdateType();
    static QString getClientBinaryName();
    static QStringList getSpecialFileNames();
    static const QString &getSpecialFileRenamePrefix();

    int m_noUser;
    QString m_versionLabel;
    QString m_news;

private:
    bool askRetryLatestVersion() const;

    std::function<bool()> m_askRetry;
};

#endif

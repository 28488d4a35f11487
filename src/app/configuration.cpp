/*
 * Settles which client type and version to install and whether the user may see questions, from
 * the command line, the "Channel" group of the settings file and, when nothing else names a
 * version, the update server. parseCommandLineOptions drives the rest: it strips the downgrade
 * switch, then parsePositionalArguments reads the channel first and fills type, version, label and
 * news. A nonzero version is never replaced, so an alpha revision read from the settings wins over
 * any version given later. Failures are reported through the fatalError signal, and m_noUser turns
 * every question into a plain failure.
 */
#include "configuration.h"

#include "inisettings.h"
#include "updatechecker.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>

Configuration::Configuration(const Installation &installation)
    : RunConfiguration(installation)
    , m_noUser(0)
{
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &commandLine)
{
    // The one switch may stand anywhere; the rest keeps its positions.
    QStringList arguments = commandLine;
    // The switch is removed before positions are counted, so "update TYPE 812 --allow-downgrade"
    // still counts as three arguments.
    const bool downgradeAsked = arguments.removeAll(QStringLiteral("--allow-downgrade")) > 0;
    m_allowDowngrade = false;
    const bool ok = parsePositionalArguments(arguments);
    // Only a version the user named may be older than the installed one, never one the
    // update server announced.
    if (ok && downgradeAsked) {
        // Finds the version argument again with the same position rules that
        // parsePositionalArguments uses. Any other shape of command line leaves the index at -1,
        // and the downgrade stays refused.
        int versionIndex = -1;
        if (arguments.size() >= 4 && arguments.at(1) == QLatin1String("--nouser"))
            versionIndex = 3;
        else if (arguments.size() == 3)
            versionIndex = 2;
        bool numeric = false;
        const int named = versionIndex < 0 ? 0 : arguments.at(versionIndex).toInt(&numeric, 10);
        // Allowed only when the settled version is the one the user typed. On the alpha channel,
        // an alphaRevno of 900 keeps m_clientVersion at 900, so a typed 812 does not match and no
        // downgrade is allowed.
        m_allowDowngrade = numeric && named == m_clientVersion;
    }
    return ok;
}

bool Configuration::parsePositionalArguments(const QStringList &arguments)
{
    const int count = arguments.size();
    // Must come before any version is parsed, because it may set a nonzero alpha revision that the
    // later version readers keep.
    getUpdateChannel();
    m_noUser = 0;

    if (count >= 2 && arguments.at(1) == QLatin1String("--nouser")) {
        // Set before anything can fail: an unattended start must never wait for an answer,
        // neither in the retry question nor in the box of a fatal error.
        m_noUser = 1;
        // "update --nouser X" has three arguments and so ignores X. Both type and version are
        // needed here.
        if (count >= 4 && !getClientTypeVersion(arguments, 2))
            return false;
        if (count >= 5 && arguments.at(4) != QLatin1String("#"))
            m_versionLabel = arguments.at(4);
        if (count >= 6)
            m_news = arguments.at(5);
        return getDefaultParameters();
    }
    if (count == 3)
        return getClientTypeVersion(arguments, 1);
    return getDefaultParameters();
}

QString Configuration::informationRequested(const QStringList &arguments)
{
    const QString first = arguments.value(1);
    // Only the first argument is looked at. An empty result means no information was asked for.
    if (first == QLatin1String("--version"))
        return QStringLiteral("Corvane 3 Client Update %1\n").arg(QLatin1String(CORVANE_VERSION));
    if (first != QLatin1String("--help") && first != QLatin1String("-h"))
        return QString();
    return QStringLiteral(
        "Usage:\n"
        "  update                      update to the latest version of the configured channel\n"
        "  update TYPE VERSION         update the client type TYPE to version VERSION\n"
        "  update --nouser [TYPE VERSION [LABEL|# [NEWS]]]\n"
        "                              unattended: the update starts by itself and the client\n"
        "                              is started when it has finished; # stands for no label\n"
        "  --allow-downgrade           with TYPE VERSION: allow that version even when it is\n"
        "                              older than the installed one (strict builds only)\n"
        "  update --help               show this text\n"
        "  update --version            show the version\n"
        "\n"
        "Exit statuses:\n"
        "  0  normal end, or another copy was already running and was brought to the front\n"
        "  1  the version to install could not be settled\n"
        "  2  the update could not be prepared\n"
        "  3  an unattended update failed or was cancelled\n");
}

void Configuration::getUpdateChannel()
{
    IniSettings settings(settingsFilePath());
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    const bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!alpha.isEmpty()) {
        m_channel = Alpha;
        // A missing or non-numeric alphaRevno gives 0, which lets a version come from the command
        // line or from the server.
        m_clientVersion = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
    } else {
        m_channel = beta ? Beta : Stable;
        m_clientVersion = 0;
    }
    settings.endGroup();
}

bool Configuration::getClientTypeVersion(const QStringList &arguments, int index)
{
    if (index >= arguments.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_clientType = arguments.at(index);
    if (index + 1 >= arguments.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return getClientVersionFromString(arguments.at(index + 1),
                                      QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::getClientVersionFromString(const QString &text, const QString &errorFormat)
{
    // Keeps an already settled version, such as an alpha revision, without reading text.
    if (m_clientVersion != 0)
        return true;
    bool ok = false;
    // A failed parse leaves 0 here. A literal "0" parses as valid, yet later readers treat 0 as
    // not yet settled.
    m_clientVersion = text.toInt(&ok, 10);
    if (ok)
        return true;
    emit fatalError(errorFormat.arg(text));
    return false;
}

bool Configuration::getDefaultParameters()
{
    if (m_clientType.isEmpty())
        m_clientType = getUpdateType();
    if (m_clientVersion != 0)
        return true;

    // The first element is parsed as the version and the second becomes the label. An empty first
    // element means the user gave up on retrying, and in that case the label is left as it was.
    const QPair<QString, QString> latest = getLatestClientVersion(m_channel, m_news);
    if (!latest.first.isEmpty()
        && getClientVersionFromString(latest.first,
                                      QObject::tr("Update server returned invalid version nr (%1)"))) {
        m_versionLabel = latest.second;
        return true;
    }
    return false;
}

QPair<QString, QString> Configuration::getLatestClientVersion(UpdateChannel channel, QString &news)
{
    UpdateChecker checker(m_updateServer.host.toUtf8(), m_updateServer.versionPort,
                          m_updateServer.versionReplyTimeoutMs);
    // Repeats the query until it succeeds or askRetryLatestVersion declines. News is taken only
    // from a successful check.
    while (!checker.checkUpdate()) {
        if (!askRetryLatestVersion())
            return qMakePair(QString(), QString());
    }
    news = checker.m_newsText;
    return checker.getClientVersionByChannel(channel);
}

bool Configuration::askRetryLatestVersion() const
{
    // In unattended runs no box is shown. The failure goes to stderr and ends the retries.
    if (m_noUser == 1) {
        std::fputs("Failed to query latest client version from update server.\n", stderr);
        return false;
    }
    // An injected callback, when one is set, answers in place of the message box.
    if (m_askRetry)
        return m_askRetry();
    const QMessageBox::StandardButton answer = QMessageBox::critical(
        nullptr, QObject::tr("Error"),
        QObject::tr("Failed to query latest client\nversion from update server."),
        QMessageBox::Retry | QMessageBox::Abort, QMessageBox::NoButton);
    // Every answer except Abort asks again.
    return answer != QMessageBox::Abort;
}

bool Configuration::isSpecialFileName(const QString &fileName)
{
    return Installation::isSpecialFileName(fileName);
}

QString Configuration::getAppRootPath()
{
    return Installation().rootPath();
}

QString Configuration::getUpdateType()
{
    return Installation::defaultUpdateType();
}

QString Configuration::getClientBinaryName()
{
    return Installation::clientBinaryName();
}

QStringList Configuration::getSpecialFileNames()
{
    return Installation::specialFileNames();
}

const QString &Configuration::getSpecialFileRenamePrefix()
{
    return Installation::specialFileRenamePrefix();
}

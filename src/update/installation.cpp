/*
 * Resolves paths inside the client installation directory and supplies the fixed names the updater
 * handles specially there. The default constructor roots everything at the updater's own
 * directory, the other constructor at a given path, and filePath resolves relative names against
 * that root. The static helpers need no instance; the rename prefix and the executable lists are
 * built once as function-local statics.
 */
#include "installation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

Installation::Installation()
    : m_rootPath(QCoreApplication::applicationDirPath())
{
}

Installation::Installation(const QString &rootPath)
    : m_rootPath(rootPath)
{
}

QString Installation::filePath(const QString &relative) const
{
    // A relative argument is joined to the root; an absolute one comes back unchanged from
    // QDir::absoluteFilePath.
    return QDir(m_rootPath).absoluteFilePath(relative);
}

QString Installation::defaultUpdateType()
{
    return QStringLiteral("client_linux_x86");
}

QString Installation::clientBinaryName()
{
    return QStringLiteral("cv3client_runscript.sh");
}

QStringList Installation::specialFileNames()
{
    return QStringList{QStringLiteral("update"),
                       QStringLiteral("libQtCore.so.4"),
                       QStringLiteral("libQtGui.so.4"),
                       QStringLiteral("libQtNetwork.so.4"),
                       QStringLiteral("libqgif.so"),
                       QStringLiteral("libqjpeg.so"),
                       QStringLiteral("libqtaccessiblewidgets.so")};
}

bool Installation::isSpecialFileName(const QString &fileName)
{
    return specialFileNames().contains(fileName, Qt::CaseSensitive);
}

const QString &Installation::specialFileRenamePrefix()
{
    // A function-local static, so the returned reference stays valid after the call.
    static const QString prefix = QStringLiteral("_old_");
    return prefix;
}

bool Installation::isExecutableFile(const QString &path)
{
    static const QStringList programs = {
        QStringLiteral("cv3client_linux_x86"), QStringLiteral("cv3client_linux_amd64"),
        QStringLiteral("cv3client_runscript.sh"), QStringLiteral("update"),
        QStringLiteral("error_report"), QStringLiteral("package_inst"),
    };
    static const QStringList librarySuffixes = {QStringLiteral("so"), QStringLiteral("so.4")};
    const QFileInfo info(path);
    // completeSuffix is everything after the first dot: "libQtCore.so.4" gives "so.4" and
    // "libqgif.so" gives "so", both listed, while "lib.x.so" gives "x.so" and does not match.
    return programs.contains(info.fileName()) || librarySuffixes.contains(info.completeSuffix());
}

#ifndef INSTALLATION_H
#define INSTALLATION_H

#include <QString>
#include <QStringList>

// The client installation an update changes: its directory and the fixed names the
// updater treats specially there. The shipped program uses the directory of its own
// executable; tests hand the engine, the stages and the readers of "update.ini" a
// directory of their own.
class Installation
{
public:
    // The directory of the updater's executable (QCoreApplication::applicationDirPath).
    Installation();
    explicit Installation(const QString &rootPath);

    const QString &rootPath() const { return m_rootPath; }
    // Absolute path of a file given relative to the installation directory.
    QString filePath(const QString &relative) const;

    // The client type asked for when the command line names none.
    static QString defaultUpdateType();
    // The client's start script, relative to the installation directory.
    static QString clientBinaryName();
    // Files in use while the updater runs: set aside under the prefix instead of being
    // replaced, and their copies deleted at the next start.
    static QStringList specialFileNames();
    // Bare name, compared case-sensitively.
    static bool isSpecialFileName(const QString &fileName);
    static const QString &specialFileRenamePrefix();
    // Program files, installed with mode 0755: the listed program names and the library
    // suffixes. Both the list compilation and the installation stage ask.
    static bool isExecutableFile(const QString &path);

private:
    QString m_rootPath;
};

#endif

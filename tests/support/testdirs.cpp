/*
 * Two QTemporaryDir members are removed with the object. The constructor points TMPDIR at the
 * second one; the destructor restores the earlier value, or unsets it when there was none.
 */
#include "testdirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TestDirs::TestDirs()
    : m_appDir(QDir::tempPath() + QStringLiteral("/corvane-test-app-XXXXXX"))
    , m_tempDir(QDir::tempPath() + QStringLiteral("/corvane-test-tmp-XXXXXX"))
    , m_oldTmpDir(qgetenv("TMPDIR"))
    , m_hadTmpDir(qEnvironmentVariableIsSet("TMPDIR"))
{
    qputenv("TMPDIR", QFile::encodeName(m_tempDir.path()));
}

TestDirs::~TestDirs()
{
    if (m_hadTmpDir)
        qputenv("TMPDIR", m_oldTmpDir);
    else
        qunsetenv("TMPDIR");
}

bool TestDirs::isValid() const
{
    return m_appDir.isValid() && m_tempDir.isValid();
}

QString TestDirs::appFile(const QString &relative) const
{
    return QDir(m_appDir.path()).absoluteFilePath(relative);
}

bool TestDirs::writeFile(const QString &path, const QByteArray &content)
{
    // The mkpath() result is ignored; a missing parent shows up as the open failure.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write returns false.
    return file.write(content) == content.size();
}

QByteArray TestDirs::readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

/*
 * Checks that ProcessTools::startCv3Client runs an installation's cv3client_runscript.sh with its
 * full path intact and no arguments, even when the installation directory contains blanks. It also
 * checks that the call neither logs a warning nor creates anything when the script is absent.
 * init() gives every test a fresh TestDirs and cleanup() drops it, so files from one test never
 * reach the next.
 */
#include "installation.h"
#include "processtools.h"
#include "testdirs.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

class tst_ProcessTools : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startsScriptInPathWithBlank();
    void missingScriptIsSilent();

private:
    std::unique_ptr<TestDirs> m_dirs;
};

void tst_ProcessTools::init()
{
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
}

void tst_ProcessTools::cleanup()
{
    m_dirs.reset();
}

void tst_ProcessTools::startsScriptInPathWithBlank()
{
    const QString installDir = m_dirs->appDir() + "/Corvane 3 Client";
    QVERIFY(QDir().mkpath(installDir));

    // The script records its own path and argument count, so a split path or
    // stray arguments would show.
    const QString marker = installDir + "/started marker";
    const QString script = installDir + "/cv3client_runscript.sh";
    QVERIFY(TestDirs::writeFile(script, "#!/bin/sh\n"
                                        "printf '%s|%s' \"$0\" \"$#\" > \"$(dirname \"$0\")/started marker\"\n"));
    // The script is started through its shebang line, so without the owner execute bit it could
    // not run at all.
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    ProcessTools::startCv3Client(Installation(installDir));

    // Polls for up to 10 seconds because the script may run after the call returns. The size check
    // matters because the shell's redirection creates the marker empty before printf writes into
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) && QFileInfo(marker).size() > 0, 10000);
    QCOMPARE(TestDirs::readFile(marker), QByteArray(script.toUtf8() + "|0"));
}

void tst_ProcessTools::missingScriptIsSilent()
{
    // Any warning at all fails the test, which is what "silent" means here.
    QTest::failOnWarning(QRegularExpression(".*"));
    ProcessTools::startCv3Client(m_dirs->installation());
    QVERIFY(!QFile::exists(m_dirs->appFile("cv3client_runscript.sh")));
}

CORVANE_TEST_MAIN(tst_ProcessTools)
#include "tst_processtools.moc"

#include "configuration.h"
#include "testdirs.h"
#include "testmain.h"

#include <QDir>
#include <QtTest>

// The fixture every other test relies on: it must redirect the temporary directory and
// restore it, and give the objects under test its application directory, leaving the
// program's own installation untouched.
class tst_TestDirs : public QObject
{
    Q_OBJECT
private slots:
    void redirectsAndRestores()
    {
        const QString shipped = Configuration::getAppRootPath();
        const QString tmpBefore = QDir::tempPath();
        {
            TestDirs dirs;
            QVERIFY(dirs.isValid());
            QCOMPARE(dirs.installation().rootPath(), dirs.appDir());
            QCOMPARE(Configuration(dirs.installation()).installation().rootPath(), dirs.appDir());
            QCOMPARE(Configuration::getAppRootPath(), shipped);
            QCOMPARE(QDir::tempPath(), QDir(dirs.tempDir()).canonicalPath());
            QVERIFY(TestDirs::writeFile(dirs.appFile("a/b.txt"), "x"));
            QCOMPARE(TestDirs::readFile(dirs.appFile("a/b.txt")), QByteArray("x"));
        }
        QCOMPARE(QDir::tempPath(), tmpBefore);
    }
};

CORVANE_TEST_MAIN(tst_TestDirs)
#include "tst_testdirs.moc"

/*
 * Exercises the session record that UpdateIniData keeps in an ini file under the installation's
 * app directory. get() reads version, dir and type from a [current] section and reports whether
 * the record is usable, modify() writes them, and cleanup() removes the section.
 * installedVersion() and recordInstalled() keep a separate number that only rises. Each test gets
 * fresh directories from TestDirs in init() and drops them in cleanup(). Tests write raw ini bytes
 * with TestDirs::writeFile, then check the results through UpdateIniData and, where other sections
 * must survive, through QSettings.
 */
#include "testdirs.h"
#include "testmain.h"
#include "updateinidata.h"

#include <QDir>
#include <QSettings>
#include <QtTest>

#include <memory>

class tst_UpdateIniData : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void get_data();
    void get();
    void modifyCreatesFileAndRoundTrips();
    void modifyOverwritesAndKeepsOtherSections();
    void cleanupKeepsOtherSections();
    void installedVersionOnlyRises_data();
    void installedVersionOnlyRises();

private:
    // Fresh temporary directories for each test function and each data row; init creates them and
    // cleanup drops them, so an update.ini written by one row is never seen by the next.
    std::unique_ptr<TestDirs> m_dirs;
};

void tst_UpdateIniData::init()
{
    m_dirs.reset(new TestDirs);
    // A failed setup stops the test here, before any path from m_dirs is used.
    QVERIFY(m_dirs->isValid());
}

void tst_UpdateIniData::cleanup()
{
    m_dirs.reset();
}

void tst_UpdateIniData::get_data()
{
    // "$DIR" stands for an existing session directory, "$GONE" for one that was deleted.
    QTest::addColumn<QByteArray>("ini");
    // Rows with valid false also list version 0 and an empty type, but get() then only checks that
    // its outputs stay untouched.
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("type");

    // A null ini means no file is written at all; the test body tells this apart from an empty
    // array via isNull().
    QTest::newRow("no file") << QByteArray() << false << 0 << "";
    QTest::newRow("no section current") << QByteArray("[Channel]\nbeta=true\n") << false << 0 << "";
    QTest::newRow("complete") << QByteArray("[current]\nversion=812\ndir=$DIR\ntype=client_linux_x86\n")
                              << true << 812 << "client_linux_x86";
    // The version must parse as a number, so "abc" makes the whole record invalid rather than
    // reading as 0.
    QTest::newRow("version abc") << QByteArray("[current]\nversion=abc\ndir=$DIR\ntype=client_linux_x86\n")
                                 << false << 0 << "";
    QTest::newRow("version missing") << QByteArray("[current]\ndir=$DIR\ntype=client_linux_x86\n")
                                     << false << 0 << "";
    QTest::newRow("type empty") << QByteArray("[current]\nversion=812\ndir=$DIR\ntype=\n") << false << 0 << "";
    QTest::newRow("type missing") << QByteArray("[current]\nversion=812\ndir=$DIR\n") << false << 0 << "";
    QTest::newRow("dir empty") << QByteArray("[current]\nversion=812\ndir=\ntype=client_linux_x86\n")
                               << false << 0 << "";
    // $GONE becomes a path under the temp dir that is never created, so the recorded directory
    // must exist for the record to count as valid.
    QTest::newRow("dir deleted meanwhile")
        << QByteArray("[current]\nversion=812\ndir=$GONE\ntype=client_linux_x86\n") << false << 0 << "";
    QTest::newRow("keys in another section")
        << QByteArray("[update]\nversion=812\ndir=$DIR\ntype=client_linux_x86\n") << false << 0 << "";
    // A section named below "current" sorts between "current" and some of its keys.
    QTest::newRow("section named below current")
        << QByteArray("[current/tm[Channel]\nalpha=x\n\n[current]\nversion=812\ndir=$DIR\ntype=client_linux_x86\n")
        << true << 812 << "client_linux_x86";
}

void tst_UpdateIniData::get()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, valid);

    // Created for every row, so $DIR always names an existing directory; rows without a file
    // simply leave it unused.
    const QString sessionDir = m_dirs->tempDir() + "/corvane_temp_0";
    QVERIFY(QDir().mkpath(sessionDir));
    if (!ini.isNull()) {
        ini.replace("$DIR", sessionDir.toUtf8());
        // Both placeholders become absolute paths before the bytes are written.
        ini.replace("$GONE", QByteArray(m_dirs->tempDir().toUtf8() + "/corvane_temp_9"));
        QVERIFY(TestDirs::writeFile(UpdateIniData::filename(m_dirs->installation()), ini));
    }

    // Sentinels: on an invalid record get() must leave every output as it was, so any partial
    // write made before a failed check shows up below.
    int version = -1;
    QString type = "untouched";
    QString dir = "untouched";
    QCOMPARE(UpdateIniData::get(m_dirs->installation(), &version, &type, &dir), valid);
    // Passing only null outputs must give the same verdict, so validity cannot depend on which
    // outputs the caller asks for.
    QCOMPARE(UpdateIniData::get(m_dirs->installation(), nullptr, nullptr, nullptr), valid);
    if (valid) {
        QTEST(version, "version");
        QTEST(type, "type");
        // Compared with the real path, since the placeholder was replaced before writing.
        QCOMPARE(dir, sessionDir);
    } else {
        QCOMPARE(version, -1);
        QCOMPARE(type, QString("untouched"));
        QCOMPARE(dir, QString("untouched"));
    }
}

void tst_UpdateIniData::modifyCreatesFileAndRoundTrips()
{
    // Pins the file to update.ini in the app directory and makes sure no file exists yet, so
    // modify has to create it.
    QCOMPARE(UpdateIniData::filename(m_dirs->installation()), QDir(m_dirs->appDir()).absoluteFilePath("update.ini"));
    QVERIFY(!QFile::exists(UpdateIniData::filename(m_dirs->installation())));

    const QString sessionDir = m_dirs->tempDir() + "/corvane_temp_3";
    QVERIFY(QDir().mkpath(sessionDir));
    UpdateIniData::modify(m_dirs->installation(), 812, sessionDir, "client_linux_x86");
    QVERIFY(QFile::exists(UpdateIniData::filename(m_dirs->installation())));

    // The order of get (version, type, dir) differs from modify (version, dir, type).
    int version = 0;
    QString type, dir;
    QVERIFY(UpdateIniData::get(m_dirs->installation(), &version, &type, &dir));
    QCOMPARE(version, 812);
    QCOMPARE(type, QString("client_linux_x86"));
    QCOMPARE(dir, sessionDir);

    // Null outputs are skipped individually.
    int onlyVersion = 0;
    QString onlyDir;
    QVERIFY(UpdateIniData::get(m_dirs->installation(), &onlyVersion, nullptr, &onlyDir));
    QCOMPARE(onlyVersion, 812);
    QCOMPARE(onlyDir, sessionDir);

    UpdateIniData::cleanup(m_dirs->installation());
    // After cleanup the record reads as invalid, and the raw text shows the [current] header
    // itself is gone.
    QVERIFY(!UpdateIniData::get(m_dirs->installation(), nullptr, nullptr, nullptr));
    QVERIFY(!TestDirs::readFile(UpdateIniData::filename(m_dirs->installation())).contains("[current]"));
}

void tst_UpdateIniData::modifyOverwritesAndKeepsOtherSections()
{
    const QString dirA = m_dirs->tempDir() + "/a";
    const QString dirB = m_dirs->tempDir() + "/b";
    QVERIFY(QDir().mkpath(dirA));
    QVERIFY(QDir().mkpath(dirB));
    // Starts from a [current] section with an unparsable version and a key modify never writes, so
    // the test sees both the repair and what is preserved.
    QVERIFY(TestDirs::writeFile(UpdateIniData::filename(m_dirs->installation()),
                                "[Channel]\nbeta=true\n\n[current]\nversion=abc\nextra=kept\n"));

    UpdateIniData::modify(m_dirs->installation(), 1, dirA, "client_a");
    // The second call must replace all three values from the first.
    UpdateIniData::modify(m_dirs->installation(), 2, dirB, "client_b");

    int version = 0;
    QString type, dir;
    QVERIFY(UpdateIniData::get(m_dirs->installation(), &version, &type, &dir));
    QCOMPARE(version, 2);
    QCOMPARE(type, QString("client_b"));
    QCOMPARE(dir, dirB);

    QSettings settings(UpdateIniData::filename(m_dirs->installation()), QSettings::IniFormat);
    QCOMPARE(settings.value("Channel/beta").toBool(), true);
    // Read back through QSettings: modify leaves another section, and an unknown key inside
    // [current], in place.
    QCOMPARE(settings.value("current/extra").toString(), QString("kept"));
}

void tst_UpdateIniData::cleanupKeepsOtherSections()
{
    const QString sessionDir = m_dirs->tempDir() + "/s";
    QVERIFY(QDir().mkpath(sessionDir));
    QVERIFY(TestDirs::writeFile(UpdateIniData::filename(m_dirs->installation()),
                                "[Channel]\nalpha=http://alpha.invalid/\nalphaRevno=812\n\n"
                                "[current]\nversion=812\ndir=" + sessionDir.toUtf8() + "\ntype=client_linux_x86\n\n"
                                "[update]\nproxy=http://proxy.invalid:3128\nstreams=2\n"));
    // Confirms the record is valid before cleanup, so the false result afterwards is due to
    // cleanup alone.
    QVERIFY(UpdateIniData::get(m_dirs->installation(), nullptr, nullptr, nullptr));

    UpdateIniData::cleanup(m_dirs->installation());

    QVERIFY(!UpdateIniData::get(m_dirs->installation(), nullptr, nullptr, nullptr));
    QSettings settings(UpdateIniData::filename(m_dirs->installation()), QSettings::IniFormat);
    QVERIFY(!settings.childGroups().contains("current"));
    QCOMPARE(settings.value("Channel/alpha").toString(), QString("http://alpha.invalid/"));
    QCOMPARE(settings.value("Channel/alphaRevno").toInt(), 812);
    QCOMPARE(settings.value("update/proxy").toString(), QString("http://proxy.invalid:3128"));
    QCOMPARE(settings.value("update/streams").toInt(), 2);
    // The session directory itself is the engine's business, not the record's.
    QVERIFY(QFileInfo(sessionDir).isDir());
}

void tst_UpdateIniData::installedVersionOnlyRises_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("recorded");
    QTest::addColumn<int>("after");
    // before is what installedVersion reports for the row's [installed] text, recorded is passed
    // to recordInstalled, and after is the expected result.
    QTest::newRow("none yet") << QByteArray() << 0 << 13 << 13;
    QTest::newRow("higher") << QByteArray("[installed]\nversion=12\n") << 12 << 13 << 13;
    QTest::newRow("lower is not recorded") << QByteArray("[installed]\nversion=13\n") << 13 << 9 << 13;
    QTest::newRow("not a number reads as none") << QByteArray("[installed]\nversion=abc\n") << 0 << 9 << 9;
    // Like a non-number, -5 reads as 0, so recording 2 raises it to 2.
    QTest::newRow("negative reads as none") << QByteArray("[installed]\nversion=-5\n") << 0 << 2 << 2;
}

void tst_UpdateIniData::installedVersionOnlyRises()
{
    QFETCH(QByteArray, section);
    QFETCH(int, before);
    QFETCH(int, recorded);
    QFETCH(int, after);
    const QString sessionDir = m_dirs->tempDir() + "/s";
    QVERIFY(QDir().mkpath(sessionDir));
    // An unrelated [update] section plus the row's [installed] text; modify then writes a session
    // with version 13, which must not change what installedVersion reports.
    QVERIFY(TestDirs::writeFile(UpdateIniData::filename(m_dirs->installation()), "[update]\nstreams=2\n\n" + section));
    UpdateIniData::modify(m_dirs->installation(), 13, sessionDir, "client_linux_x86");
    QCOMPARE(UpdateIniData::installedVersion(m_dirs->installation()), before);

    UpdateIniData::recordInstalled(m_dirs->installation(), recorded);
    // Only a higher number replaces the stored one: in "lower is not recorded", stored 13 and
    // recorded 9 leave 13.
    QCOMPARE(UpdateIniData::installedVersion(m_dirs->installation()), after);
    // The session record and the record of what is installed live side by side.
    QVERIFY(UpdateIniData::get(m_dirs->installation(), nullptr, nullptr, nullptr));
    // cleanup drops the session record only; the installed version and the [update] keys must
    // survive it.
    UpdateIniData::cleanup(m_dirs->installation());
    QCOMPARE(UpdateIniData::installedVersion(m_dirs->installation()), after);
    QCOMPARE(QSettings(UpdateIniData::filename(m_dirs->installation()), QSettings::IniFormat).value("update/streams").toInt(), 2);
}

CORVANE_TEST_MAIN(tst_UpdateIniData)
#include "tst_updateinidata.moc"

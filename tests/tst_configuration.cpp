/*
 * Exercises Configuration's command-line parsing, ini reading, temporary-directory creation and
 * special-file-name queries with Qt Test. Each test function gets its own TestDirs installation
 * from init, and cleanup discards it, so an update.ini written by one row is never seen by
 * another. The commandLine rows aim parsing at a FakeUpdateServer on the loopback address and
 * script the retry prompt. They then compare channel, client type, version, label, news,
 * unattended flag, fatalError texts, request count and prompt count. Each _data function names
 * columns that its test function reads back through QFETCH and QTEST, so the names must match on
 * both sides.
 */
#include "configuration.h"
#include "fakeupdateserver.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatechecker.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
// Comma-separated number#label entries. The expected rows show Stable taking the first entry, Beta
// the second and Alpha the third.
const QByteArray ServiceVersions = "12#1.2,13#1.3-beta,14#1.4-alpha";
// Rows that query the service expect m_news to equal this text exactly, markup included.
const QByteArray ServiceNews = "Hello <a href=\"http://example.invalid/\">news</a>";
}

class tst_Configuration : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void commandLine_data();
    void commandLine();
    void downloadStreams_data();
    void downloadStreams();
    void createTempDirSkipsExisting();
    void createTempDirFailsWhenNothingCanBeMade();
    void initalizeStartAdoptsSessionDir();
    void specialFileNames();

private:
    // Replaced in init and dropped in cleanup, so every test function starts with fresh
    // directories.
    std::unique_ptr<TestDirs> m_dirs;
};

void tst_Configuration::init()
{
    // Qt Test runs init before each test function, and a failing QVERIFY here skips that function.
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
}

void tst_Configuration::cleanup()
{
    m_dirs.reset();
}

void tst_Configuration::commandLine_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("versionsReply"); // null: the service never answers
    // Number of requests the fake server leaves unanswered before it starts replying.
    QTest::addColumn<int>("ignoreFirst");
    QTest::addColumn<QString>("retryAnswers"); // 'R' retry, 'A' abort, in order
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("news");
    QTest::addColumn<int>("noUser");
    QTest::addColumn<QStringList>("errors");
    // An answered run counts 2 here in the defaults row. In the retry row, 2 ignored attempts plus
    // those 2 give 4.
    QTest::addColumn<int>("serviceRequests");
    QTest::addColumn<int>("prompts");

    // Null array: commandLine writes no ini for it, and as versionsReply it keeps the server
    // silent.
    const QByteArray none;
    const QByteArray beta = "[Channel]\nbeta=true\n";
    const QByteArray alpha = "[Channel]\nalpha=http://alpha.invalid/\nbeta=true\n";
    // alphaRevno supplies the version itself, so rows using it expect no service request at all.
    const QByteArray alphaRev = "[Channel]\nalpha=http://alpha.invalid/\nalphaRevno=812\n";
    const QString def = QStringLiteral("client_linux_x86");
    const QString news = QString::fromLatin1(ServiceNews);
    const QStringList noErrors;

    // Column order: ini, arguments, reply, ignoreFirst, answers, then the expected result,
    // channel, type, version, label, news, noUser, errors, requests and prompts.
    QTest::newRow("defaults") << none << QStringList() << ServiceVersions << 0 << ""
        << true << int(Stable) << def << 12 << "1.2" << news << 0 << noErrors << 2 << 0;
    QTest::newRow("beta channel uses the second entry") << beta << QStringList() << ServiceVersions << 0 << ""
        << true << int(Beta) << def << 13 << "1.3-beta" << news << 0 << noErrors << 2 << 0;
    QTest::newRow("alpha wins over beta, third entry") << alpha << QStringList() << ServiceVersions << 0 << ""
        << true << int(Alpha) << def << 14 << "1.4-alpha" << news << 0 << noErrors << 2 << 0;
    // The type still comes from the arguments and noUser is set, but the ini revision 812 replaces
    // the version, so "abc" raises no error.
    QTest::newRow("alpha revision wins over an invalid argument")
        << alphaRev << QStringList{"--nouser", "client_x", "abc"} << ServiceVersions << 0 << ""
        << true << int(Alpha) << "client_x" << 812 << "" << "" << 1 << noErrors << 0 << 0;
    // A non-numeric revision is not used; the channel's third service entry applies instead.
    QTest::newRow("alpha revision that is no number")
        << QByteArray("[Channel]\nalpha=x\nalphaRevno=abc\n") << QStringList() << ServiceVersions << 0 << ""
        << true << int(Alpha) << def << 14 << "1.4-alpha" << news << 0 << noErrors << 2 << 0;

    QTest::newRow("explicit type and version") << none << QStringList{"client_x", "42"} << ServiceVersions << 0 << ""
        << true << int(Stable) << "client_x" << 42 << "" << "" << 0 << noErrors << 0 << 0;
    QTest::newRow("explicit invalid version") << none << QStringList{"client_x", "x"} << ServiceVersions << 0 << ""
        << false << int(Stable) << "client_x" << 0 << "" << "" << 0
        << QStringList{"Invalid version nr (x)"} << 0 << 0;
    // 2147483648 is one past the largest 32-bit int, so it must be rejected with the same message
    // as any non-number.
    QTest::newRow("explicit version beyond 32 bits") << none << QStringList{"client_x", "2147483648"}
        << ServiceVersions << 0 << ""
        << false << int(Stable) << "client_x" << 0 << "" << "" << 0
        << QStringList{"Invalid version nr (2147483648)"} << 0 << 0;
    // Without --nouser only exactly two arguments count as type and version; one or three fall
    // back to the default type and the service.
    QTest::newRow("one argument is ignored") << none << QStringList{"client_x"} << ServiceVersions << 0 << ""
        << true << int(Stable) << def << 12 << "1.2" << news << 0 << noErrors << 2 << 0;
    QTest::newRow("three arguments are ignored") << none << QStringList{"client_x", "42", "more"}
        << ServiceVersions << 0 << ""
        << true << int(Stable) << def << 12 << "1.2" << news << 0 << noErrors << 2 << 0;
    // The --nouser match is case-sensitive, so the upper-case spelling is taken as the client
    // type.
    QTest::newRow("--NOUSER is no unattended form") << none << QStringList{"--NOUSER", "42"}
        << ServiceVersions << 0 << ""
        << true << int(Stable) << "--NOUSER" << 42 << "" << "" << 0 << noErrors << 0 << 0;

    QTest::newRow("nouser alone") << none << QStringList{"--nouser"} << ServiceVersions << 0 << ""
        << true << int(Stable) << def << 12 << "1.2" << news << 1 << noErrors << 2 << 0;
    // Under --nouser a type without a version is discarded as well, so the default type is
    // expected.
    QTest::newRow("nouser with a type only ignores it") << none << QStringList{"--nouser", "client_x"}
        << ServiceVersions << 0 << ""
        << true << int(Stable) << def << 12 << "1.2" << news << 1 << noErrors << 2 << 0;
    QTest::newRow("nouser type version") << none << QStringList{"--nouser", "client_x", "42"}
        << ServiceVersions << 0 << ""
        << true << int(Stable) << "client_x" << 42 << "" << "" << 1 << noErrors << 0 << 0;
    QTest::newRow("nouser with label") << none << QStringList{"--nouser", "client_x", "42", "3.0.5"}
        << ServiceVersions << 0 << ""
        << true << int(Stable) << "client_x" << 42 << "3.0.5" << "" << 1 << noErrors << 0 << 0;
    // "#" stands for an empty label, letting the following argument be the news.
    QTest::newRow("nouser # for no label, news") << none
        << QStringList{"--nouser", "client_x", "42", "#", "Some news"} << ServiceVersions << 0 << ""
        << true << int(Stable) << "client_x" << 42 << "" << "Some news" << 1 << noErrors << 0 << 0;
    QTest::newRow("nouser label, news, extra ignored") << none
        << QStringList{"--nouser", "client_x", "42", "3.0.5", "Some news", "extra"} << ServiceVersions << 0 << ""
        << true << int(Stable) << "client_x" << 42 << "3.0.5" << "Some news" << 1 << noErrors << 0 << 0;
    QTest::newRow("nouser invalid version") << none << QStringList{"--nouser", "client_x", "abc"}
        << ServiceVersions << 0 << ""
        << false << int(Stable) << "client_x" << 0 << "" << "" << 1
        << QStringList{"Invalid version nr (abc)"} << 0 << 0;
    // Version 0 sends the query to the service, whose news then replaces the command-line "mine".
    QTest::newRow("nouser version 0 asks the service") << none << QStringList{"--nouser", "client_x", "0", "#", "mine"}
        << ServiceVersions << 0 << ""
        << true << int(Stable) << "client_x" << 12 << "1.2" << news << 1 << noErrors << 2 << 0;

    // The error quotes only the number part of the first entry, "x1", not its label.
    QTest::newRow("service returns an invalid version") << none << QStringList()
        << QByteArray("x1#foo,13") << 0 << ""
        << false << int(Stable) << def << 0 << "" << news << 0
        << QStringList{"Update server returned invalid version nr (x1)"} << 2 << 0;
    // An empty entry for the channel fails without any fatalError emission.
    QTest::newRow("service entry empty for the channel") << none << QStringList()
        << QByteArray(",200") << 0 << ""
        << false << int(Stable) << def << 0 << "" << news << 0 << noErrors << 2 << 0;
    // Beta needs the second entry, and a one-entry list fails quietly.
    QTest::newRow("service list shorter than the channel index") << beta << QStringList()
        << QByteArray("12#1.2") << 0 << ""
        << false << int(Beta) << def << 0 << "" << news << 0 << noErrors << 2 << 0;
    // One unanswered request, one prompt answered with abort: parsing fails and no news is set.
    QTest::newRow("abort in the retry dialog") << none << QStringList()
        << none << 0 << "A"
        << false << int(Stable) << def << 0 << "" << "" << 0 << noErrors << 1 << 1;
    // Nobody would answer the question: an unattended start gives up at once.
    QTest::newRow("unattended with version 0, no answer, no question") << none
        << QStringList{"--nouser", "client_x", "0", "#", "cmd news"}
        << none << 0 << "R"
        << false << int(Stable) << "client_x" << 0 << "" << "cmd news" << 1 << noErrors << 1 << 0;
    // As in the row above, the "R" answer is never asked for: one request, zero prompts.
    QTest::newRow("unattended without version, no answer, no question") << none << QStringList{"--nouser"}
        << none << 0 << "R"
        << false << int(Stable) << def << 0 << "" << "" << 1 << noErrors << 1 << 0;
    // Two ignored attempts each prompt and retry; the third attempt is answered, giving 4 requests
    // and 2 prompts.
    QTest::newRow("retry twice, then the service answers") << none << QStringList()
        << ServiceVersions << 2 << "RR"
        << true << int(Stable) << def << 12 << "1.2" << news << 0 << noErrors << 4 << 2;
}

void tst_Configuration::commandLine()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, versionsReply);
    QFETCH(int, ignoreFirst);
    QFETCH(QString, retryAnswers);

    // isEmpty rather than isNull, so both null and empty rows leave update.ini absent.
    if (!ini.isEmpty())
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("update.ini"), ini));

    FakeUpdateServer server;
    QVERIFY(server.isListening());
    // Without a versions reply the news reply stays unset too, so the server answers nothing.
    if (!versionsReply.isNull()) {
        server.setVersionsReply(versionsReply);
        server.setNewsReply(ServiceNews);
    }
    server.setIgnoreFirst(ignoreFirst);
    Configuration config(m_dirs->installation());
    // Points the configuration at the local fake server instead of its normal host and port.
    config.m_updateServer.host = QStringLiteral("127.0.0.1");
    config.m_updateServer.versionPort = server.port();
    // Unanswered rows only need to time out; the real 5 s wait is covered by the checker's tests.
    config.m_updateServer.versionReplyTimeoutMs = 300;

    int prompts = 0;
    // Returns true only for an 'R' at the current prompt index. Calls beyond the string count as
    // abort but still increase prompts.
    config.setRetryPrompt([&]() {
        const bool retry = prompts < retryAnswers.size() && retryAnswers.at(prompts) == QLatin1Char('R');
        ++prompts;
        return retry;
    });
    // Connected before parsing so every fatalError emitted during it is recorded.
    QSignalSpy errors(&config, &Configuration::fatalError);
    // "update" fills the program-name slot, so the row's arguments follow it.
    const bool result = config.parseCommandLineOptions(QStringList{"update"} + arguments);

    QStringList errorTexts;
    // The message is the first argument of each recorded emission.
    for (const QList<QVariant> &signal : errors)
        errorTexts << signal.at(0).toString();

    QTEST(result, "result");
    QTEST(int(config.m_channel), "channel");
    QTEST(config.m_clientType, "type");
    QTEST(config.m_clientVersion, "version");
    QTEST(config.m_versionLabel, "label");
    QTEST(config.m_news, "news");
    QTEST(config.m_noUser, "noUser");
    QTEST(errorTexts, "errors");
    QTEST(server.requestCount(), "serviceRequests");
    QTEST(prompts, "prompts");
}

void tst_Configuration::downloadStreams_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("streams");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<int>("maxSpeed");

    // Defaults expected without a file: 6 streams, empty proxy, speed 0.
    QTest::newRow("no file") << QByteArray() << 6 << "" << 0;
    QTest::newRow("missing key") << QByteArray("[update]\nproxy=http://proxy.invalid:8080\n") << 6
                                 << "http://proxy.invalid:8080" << 0;
    // Zero, negative and non-numeric stream counts all fall back to 6.
    QTest::newRow("zero") << QByteArray("[update]\nstreams=0\n") << 6 << "" << 0;
    QTest::newRow("negative") << QByteArray("[update]\nstreams=-3\n") << 6 << "" << 0;
    QTest::newRow("not a number") << QByteArray("[update]\nstreams=abc\n") << 6 << "" << 0;
    QTest::newRow("two") << QByteArray("[update]\nstreams=2\n") << 2 << "" << 0;
    // Keys are read only from the [update] section.
    QTest::newRow("key in another section") << QByteArray("[Channel]\nstreams=2\nmaxspeed=10\n") << 6 << "" << 0;
    QTest::newRow("speed limit") << QByteArray("[update]\nmaxspeed=5000\n") << 6 << "" << 5000;
    QTest::newRow("speed limit zero") << QByteArray("[update]\nmaxspeed=0\n") << 6 << "" << 0;
    QTest::newRow("speed limit negative") << QByteArray("[update]\nmaxspeed=-5\n") << 6 << "" << 0;
    QTest::newRow("speed limit not a number") << QByteArray("[update]\nmaxspeed=fast\n") << 6 << "" << 0;
    // A section named update/a before [update] must not hide or shadow the keys of [update]
    // itself.
    QTest::newRow("section named below update")
        << QByteArray("[update/a]\nx=1\n\n[update]\nstreams=2\nproxy=http://proxy.invalid:8080\nmaxspeed=10\n")
        << 2 << "http://proxy.invalid:8080" << 10;
}

void tst_Configuration::downloadStreams()
{
    QFETCH(QByteArray, ini);
    // isNull here, so only the "no file" row skips writing.
    if (!ini.isNull())
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("update.ini"), ini));

    Configuration config(m_dirs->installation());
    // Called directly, with no command-line parsing before it.
    config.getProxyAndDownloadConcurrency();
    QTEST(config.m_downloadStreams, "streams");
    QTEST(config.m_proxy, "proxy");
    QTEST(config.m_maxSpeed, "maxSpeed");
}

void tst_Configuration::createTempDirSkipsExisting()
{
    const QString tmp = QDir::tempPath();
    // Candidates 0 to 3 are taken by two directories, a plain file and a dangling symlink, so
    // index 4 is expected.
    QVERIFY(QDir(tmp).mkdir("corvane_temp_0"));
    QVERIFY(QDir(tmp).mkdir("corvane_temp_1"));
    // A plain file of a candidate's name counts as taken too.
    QVERIFY(TestDirs::writeFile(tmp + "/corvane_temp_2", "x"));
    // The link target does not exist, yet the name must still count as taken.
    QVERIFY(QFile::link(tmp + "/nowhere", tmp + "/corvane_temp_3"));

    Configuration config(m_dirs->installation());
    QSignalSpy errors(&config, &Configuration::fatalError);
    QVERIFY(config.createTempDir());
    QCOMPARE(config.m_tempDir, tmp + "/corvane_temp_4");
    QVERIFY(QFileInfo(config.m_tempDir).isDir());
    QCOMPARE(errors.count(), 0);

    // Never reused: the next call makes the next one.
    QVERIFY(config.createTempDir());
    QCOMPARE(config.m_tempDir, tmp + "/corvane_temp_5");
}

// On Unix QDir::tempPath follows TMPDIR. Pointing it at a plain file makes every mkdir fail
// whatever the user's permissions.
void tst_Configuration::createTempDirFailsWhenNothingCanBeMade()
{
    // A temporary "directory" that is a plain file: every candidate fails, also for root.
    const QString notADir = m_dirs->tempDir() + "/plainfile";
    QVERIFY(TestDirs::writeFile(notADir, "x"));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(notADir));

    Configuration config(m_dirs->installation());
    QSignalSpy errors(&config, &Configuration::fatalError);
    const bool made = config.createTempDir();
    // Restored before any check, so a failing check cannot leave TMPDIR changed for later tests.
    qputenv("TMPDIR", oldTmp);

    QVERIFY(!made);
    QVERIFY(config.m_tempDir.isEmpty());
    // All candidates fail, yet exactly one error is emitted, with this fixed text.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QString("Unable to create temp directory."));
}

// A non-empty session path is adopted as m_tempDir without being created, and no corvane_temp
// directory is made. An empty string falls back to creating corvane_temp_0.
void tst_Configuration::initalizeStartAdoptsSessionDir()
{
    Configuration config(m_dirs->installation());
    const QString session = m_dirs->tempDir() + "/some session";
    QVERIFY(config.initalizeStart(session));
    QCOMPARE(config.m_tempDir, session);
    QVERIFY(!QFileInfo::exists(session));
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + "/corvane_temp_0"));

    QVERIFY(config.initalizeStart(QString()));
    QCOMPARE(config.m_tempDir, QDir::tempPath() + "/corvane_temp_0");
    QVERIFY(QFileInfo(config.m_tempDir).isDir());
}

void tst_Configuration::specialFileNames()
{
    const QStringList names = Configuration::getSpecialFileNames();
    // The order is compared exactly, not only the membership.
    QCOMPARE(names, (QStringList{"update", "libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4",
                                 "libqgif.so", "libqjpeg.so", "libqtaccessiblewidgets.so"}));
    for (const QString &name : names)
        QVERIFY(Configuration::isSpecialFileName(name));
    // Matching is case-sensitive and applies to bare names only; prefixed or path forms do not
    // match.
    QVERIFY(!Configuration::isSpecialFileName("Update"));
    QVERIFY(!Configuration::isSpecialFileName("_old_update"));
    QVERIFY(!Configuration::isSpecialFileName("imageformats/libqgif.so"));
    // Even a name carrying this prefix, such as _old_update, is not itself a special name.
    QCOMPARE(Configuration::getSpecialFileRenamePrefix(), QString("_old_"));
}

CORVANE_TEST_MAIN(tst_Configuration)
#include "tst_configuration.moc"

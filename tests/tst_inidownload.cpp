/*
 * Tests the stage that fetches the product ini and its signature for the configured client
 * version. It checks which of the two files the stage requests, how it splits its progress among
 * its sub-tasks, and what it does when the signature does not verify. init writes a signed release
 * into a mirror directory, serves it from a local fake HTTP server and lists only that server in
 * the mirror list, so every request the stage makes is counted there. Each test then places or
 * omits files in the configuration's temp directory, runs the stage and compares per-path request
 * counts.
 */
#include "configuration.h"
#include "fakehttpserver.h"
#include "inidownloadtaskspecification.h"
#include "mirrors.h"
#include "pipelinerelease.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "tomcryptutil.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QtTest>

#include <memory>

namespace {

// Release version shared by the configuration, the written release and the mirror list; iniPath
// and sigPath hard-code the same number in their "/7/" prefix, so all must change together.
constexpr int version = 7;

} // namespace

// Product ini retrieval: what is fetched, what is reused from an interrupted session, and
// how a signature that does not verify is handled.
class tst_IniDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fetchesWhatIsMissing_data();
    void fetchesWhatIsMissing();
    void failedVerificationFetchesBothAgain_data();
    void failedVerificationFetchesBothAgain();
    void retryLimit_data();
    void retryLimit();
    void resetClearsFailureCount();
    void noMirrorEndsStage();

private:
    // Where the stage looks for files left from an earlier session and where it stores what it
    // downloads.
    QString temp(const QString &name) const { return m_config->m_tempDir + QLatin1Char('/') + name; }
    QString iniPath() const { return QStringLiteral("/7/client_linux_x86.ini"); }
    QString sigPath() const { return QStringLiteral("/7/client_linux_x86.ini.sig"); }

    std::unique_ptr<TestDirs> m_dirs;
    std::unique_ptr<Configuration> m_config;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::unique_ptr<Mirrors> m_mirrors;
    std::unique_ptr<FakeHttpServer> m_server;
    // Exact bytes the mirror serves, used both to plant local copies and to check what the stage
    // left behind.
    QByteArray m_ini;
    QByteArray m_sig;
};

void tst_IniDownload::initTestCase()
{
    // Runs once before any test, ahead of every init and stage.
    crypt_init();
}

void tst_IniDownload::init()
{
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
    m_config = stageConfiguration(*m_dirs);
    QVERIFY(m_config);
    m_config->m_clientVersion = version;
    m_config->m_downloadStreams = 6;
    m_manager.reset(new QNetworkAccessManager);

    PipelineRelease release(version);
    release.addFile(QStringLiteral("a.txt"), "alpha");
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QVERIFY(release.writeTo(root));
    m_ini = TestDirs::readFile(root + iniPath());
    m_sig = TestDirs::readFile(root + sigPath());
    // The planted foreign signatures below are also 128 bytes, so they differ from this one in
    // content only, not in length.
    QCOMPARE(m_sig.size(), 128);

    m_server.reset(new FakeHttpServer(root));
    QVERIFY(m_server->listen());
    // The mirror list names this one server, so requestCount on it sees every fetch.
    QVERIFY(PipelineRelease::writeMirrorsIni(m_dirs->appFile("mirrors.ini"), {m_server->baseUrl()}));
    m_mirrors.reset(new Mirrors);
    QVERIFY(m_mirrors->initDefault(m_dirs->appFile("mirrors.ini"), version));
}

// The directories go last because the server's root and the configuration's paths lie inside them.
void tst_IniDownload::cleanup()
{
    m_mirrors.reset();
    m_manager.reset();
    m_server.reset();
    m_config.reset();
    m_dirs.reset();
}

void tst_IniDownload::fetchesWhatIsMissing_data()
{
    QTest::addColumn<bool>("iniPresent");
    QTest::addColumn<bool>("sigPresent");
    QTest::addColumn<int>("iniRequests");
    QTest::addColumn<int>("sigRequests");
    QTest::addColumn<double>("checkWeight");

    // Fresh session: the check and two downloads share the stage equally, so the check, added
    // last, carries about a third (0.3334, rounded up so the three add to one).
    QTest::newRow("fresh session") << false << false << 1 << 1 << 0.3334;
    // With one file reused there is a single download at 0.3333 and the check takes the other
    // 0.6667; with both reused the check alone carries 1.0.
    QTest::newRow("signature missing") << true << false << 0 << 1 << 0.6667;
    QTest::newRow("product ini missing") << false << true << 1 << 0 << 0.6667;
    QTest::newRow("both reused") << true << true << 0 << 0 << 1.0;
}

void tst_IniDownload::fetchesWhatIsMissing()
{
    QFETCH(bool, iniPresent);
    QFETCH(bool, sigPresent);
    QFETCH(int, iniRequests);
    QFETCH(int, sigRequests);
    QFETCH(double, checkWeight);

    if (iniPresent)
        QVERIFY(TestDirs::writeFile(temp("client_linux_x86.ini"), m_ini));
    if (sigPresent)
        QVERIFY(TestDirs::writeFile(temp("client_linux_x86.ini.sig"), m_sig));

    // The last argument is the stage's share of its parent; the test later expects its progress to
    // end at exactly that 0.1.
    IniDownloadTaskSpecification stage(m_manager.get(), m_mirrors.get(), m_config.get(), nullptr, 0.1);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    QCOMPARE(spyTexts(messages).first(), QStringLiteral("Download / check product ini"));
    // One check task plus one task per file that has to be downloaded.
    QCOMPARE(stage.subTasks().size(), 1 + iniRequests + sigRequests);
    double weights = 0;
    for (TaskSpecification *task : std::as_const(stage.subTasks()))
        weights += task->parentProgressRange();
    // Compared at four decimals, so 0.3333 + 0.3333 + 0.3334 counts as 1.
    QCOMPARE(qRound(weights * 10000), 10000);
    // The check must be the last sub-task, which is why its weight is read from last().
    QCOMPARE(qRound(stage.subTasks().last()->parentProgressRange() * 10000), qRound(checkWeight * 10000));

    QVERIFY(finished.wait(10000));
    QCOMPARE(m_server->requestCount(iniPath()), iniRequests);
    QCOMPARE(m_server->requestCount(sigPath()), sigRequests);
    QCOMPARE(TestDirs::readFile(temp("client_linux_x86.ini")), m_ini);
    QCOMPARE(TestDirs::readFile(temp("client_linux_x86.ini.sig")), m_sig);
    QCOMPARE(qRound(stage.progress() * 1000), 100);
}

void tst_IniDownload::failedVerificationFetchesBothAgain_data()
{
    QTest::addColumn<QByteArray>("localIni");
    QTest::addColumn<QByteArray>("localSig");

    // Each row fails verification differently; in three of them the local ini is the correct one,
    // yet both files are still fetched again.
    QTest::newRow("signature one byte long") << m_ini << m_sig + "x";
    QTest::newRow("signature by another key") << m_ini << QByteArray(128, '\x5a');
    QTest::newRow("product ini altered") << m_ini + "\n[client]\nevil.txt=1::2\n" << m_sig;
    QTest::newRow("empty signature") << m_ini << QByteArray();
}

void tst_IniDownload::failedVerificationFetchesBothAgain()
{
    QFETCH(QByteArray, localIni);
    QFETCH(QByteArray, localSig);

    QVERIFY(TestDirs::writeFile(temp("client_linux_x86.ini"), localIni));
    QVERIFY(TestDirs::writeFile(temp("client_linux_x86.ini.sig"), localSig));

    IniDownloadTaskSpecification stage(m_manager.get(), m_mirrors.get(), m_config.get(), nullptr, 0.1);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    stage.execute();
    QVERIFY(finished.wait(10000));
    // Gives a second finished or a late canceled time to arrive, so the two counts below are
    // final.
    QTest::qWait(50);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(canceled.size(), 0);
    QVERIFY(spyTexts(messages).contains(QStringLiteral("Could not verify the product ini file. Retrying")));
    QCOMPARE(m_server->requestCount(iniPath()), 1);
    QCOMPARE(m_server->requestCount(sigPath()), 1);
    // Whatever was planted, the local ini ends up equal to the mirror's.
    QCOMPARE(TestDirs::readFile(temp("client_linux_x86.ini")), m_ini);
}

void tst_IniDownload::retryLimit_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("aborted");

    // Boundary of the retry limit: 1000 failed checks each trigger a retry, and the 1001st ends
    // the stage with Aborting instead of a 1001st Retrying.
    QTest::newRow("1000 failures are retried") << 1000 << false;
    QTest::newRow("the 1001st failure aborts") << 1001 << true;
}

void tst_IniDownload::retryLimit()
{
    QFETCH(int, failures);
    QFETCH(bool, aborted);

    // Driven through the check's verdict directly: a thousand real round trips would make the
    // suite slow without testing anything more than the real retry above.
    IniDownloadTaskSpecification stage(m_manager.get(), m_mirrors.get(), m_config.get(), nullptr, 0.1);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    stage.execute();
    for (int i = 0; i < failures; ++i)
        stage.onSigCheckDone(false, nullptr);

    const QStringList log = spyTexts(messages);
    // Both rows log exactly 1000 retries, because the failure that aborts logs Aborting rather
    // than Retrying.
    QCOMPARE(log.filter(QStringLiteral("Could not verify the product ini file. Retrying")).size(), 1000);
    if (aborted) {
        QCOMPARE(log.last(), QStringLiteral("Could not verify the product ini file. Aborting"));
        QCOMPARE(canceled.size(), 1);
        QCOMPARE(stage.state(), TaskSpecification::TaskErrorCanceled);
        // Start requests still queued from the attempts find nothing and end nothing.
        QTest::qWait(100);
        QCOMPARE(canceled.size(), 1);
        QCOMPARE(finished.size(), 0);
    } else {
        QCOMPARE(canceled.size(), 0);
        QCOMPARE(stage.state(), TaskSpecification::TaskRunning);
        // Every retry fetches both files again.
        QCOMPARE(stage.subTasks().size(), 3);
    }
}

void tst_IniDownload::resetClearsFailureCount()
{
    // One bad verification, then a reset: the next run may reuse local files again.
    QVERIFY(TestDirs::writeFile(temp("client_linux_x86.ini"), m_ini));
    // A signature of the right length that does not verify, so the first run fetches both files
    // again.
    QVERIFY(TestDirs::writeFile(temp("client_linux_x86.ini.sig"), QByteArray(128, '\x01')));
    IniDownloadTaskSpecification stage(m_manager.get(), m_mirrors.get(), m_config.get(), nullptr, 0.1);
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    QVERIFY(finished.wait(10000));
    // The failed check caused exactly one signature fetch.
    QCOMPARE(m_server->requestCount(sigPath()), 1);

    stage.reset();
    QCOMPARE(stage.state(), TaskSpecification::TaskIdle);
    stage.execute();
    // After the reset both local files are the good copies from the first run and only the check
    // task is created; a failure count surviving the reset would force new downloads instead.
    QCOMPARE(stage.subTasks().size(), 1);
    QVERIFY(finished.wait(10000));
    QCOMPARE(m_server->requestCount(sigPath()), 1);
}

void tst_IniDownload::noMirrorEndsStage()
{
    // Every path answers 404, so no mirror can supply the ini and the stage must cancel before any
    // check.
    m_server->setDefaultBehaviour(FakeHttpServer::Behaviour::status(404));
    IniDownloadTaskSpecification stage(m_manager.get(), m_mirrors.get(), m_config.get(), nullptr, 0.1);
    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    stage.execute();
    QVERIFY(canceled.wait(10000));
    QCOMPARE(stage.state(), TaskSpecification::TaskErrorCanceled);
    // The check never ran.
    QVERIFY(!spyTexts(messages).join('\n').contains(QStringLiteral("Signature check failed")));
}

CORVANE_TEST_MAIN(tst_IniDownload)
#include "tst_inidownload.moc"

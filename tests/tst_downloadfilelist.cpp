/*
 * Tests the stage that fetches a list of files from a pool of local HTTP mirrors into the working
 * directory. init builds the directories and a Configuration for client version 12 with six
 * streams. Each test then lays out files under a mirror root at 12/client/<name>, calls
 * startMirrors to run that many FakeHttpServer instances over the same root, and builds a
 * DownloadFileListTaskSpecification over records made by record(), giving it 0.4 as its share of
 * overall progress. Results are read from signal spies, from the files in the working directory,
 * from the servers' request counts, paths, ranges and bytes sent, and from timeTick's figures.
 * cleanup tears everything down so the next test starts with no servers, pool or files.
 */
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "fakehttpserver.h"
#include "mirrors.h"
#include "pipelinerelease.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "treesnapshot.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Passed both to the configuration and to Mirrors::initDefault, and it matches the "12" segment of
// every mirror path written below, so changing it means changing those paths too.
constexpr int version = 12;

// Builds a record for content stored under the "client" section. Its md5 and size come from the
// content itself, so a file passes the stage's check only when every byte arrived, and the sizes
// add up to the total that timeTick reports.
FileDownloadSpecification record(const QString &name, const QByteArray &content)
{
    FileDownloadSpecification entry;
    entry.section = QStringLiteral("client");
    entry.fileName = name;
    entry.md5 = md5Hex(content);
    entry.size = quint64(content.size());
    return entry;
}

} // namespace

// The download stage against mirrors on 127.0.0.1: files land in the working directory,
// the stream limit holds, and a mirror serving a corrupt copy is dropped.
class tst_DownloadFileList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void emptyListNeedsNothing();
    void fetchesIntoSubdirectories();
    void streamLimitHolds();
    void tasksMadeOnlyAheadOfStreams();
    void manyFilesThroughSmallWindow();
    void corruptCopyDropsMirror();
    void blockedDirectoryStopsBeforeTransfers();
    void partialFileFromAnEarlierRunIsContinued();
    void resumedFileFailingItsSumComesWhole();
    void speedLimitHoldsForAllStreams();

private:
    // count small files f0.. on the mirror root and their records.
    static QList<FileDownloadSpecification> writeFiles(const QString &root, int count);
    // Requests summed over every running server, for tests where several mirrors share the
    // transfers and it is unknown which one each file goes to.
    int requests() const;
    // Starts count mirrors serving root and loads them into a fresh pool.
    void startMirrors(int count, const QString &root);
    // Where the stage writes the file of that relative name; tests also use it to leave stale or
    // partial copies there before the stage runs.
    QString temp(const QString &relative) const { return m_config->m_tempDir + QLatin1Char('/') + relative; }

    // Rebuilt in init and dropped in cleanup, so every test gets fresh directories.
    std::unique_ptr<TestDirs> m_dirs;
    std::unique_ptr<Configuration> m_config;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    // Replaced by each startMirrors call; the stage takes a raw pointer to it, so it has to
    // outlive the stage object in each test.
    std::unique_ptr<Mirrors> m_mirrors;
    // Owned here and deleted by qDeleteAll in cleanup; a test's servers are in the order
    // startMirrors created them, so first() and last() are the first and second mirror in
    // mirrors.ini.
    QList<FakeHttpServer *> m_servers;
};

void tst_DownloadFileList::init()
{
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
    m_config = stageConfiguration(*m_dirs);
    QVERIFY(m_config);
    m_config->m_clientVersion = version;
    // Six is the default window; streamLimitHolds counts on it (six start, then a seventh), and
    // other tests lower it before building the stage.
    m_config->m_downloadStreams = 6;
    m_manager.reset(new QNetworkAccessManager);
}

void tst_DownloadFileList::cleanup()
{
    // The pool and the network manager go before the servers, and the configuration and
    // directories they were built on go last.
    m_mirrors.reset();
    m_manager.reset();
    qDeleteAll(m_servers);
    m_servers.clear();
    m_config.reset();
    m_dirs.reset();
}

// Every server serves the same root, so any mirror the pool picks has every file. Their addresses
// go into mirrors.ini, which a new pool then loads for the version.
void tst_DownloadFileList::startMirrors(int count, const QString &root)
{
    QStringList addresses;
    for (int i = 0; i < count; ++i) {
        auto *server = new FakeHttpServer(root);
        QVERIFY(server->listen());
        m_servers << server;
        addresses << server->baseUrl();
    }
    QVERIFY(PipelineRelease::writeMirrorsIni(m_dirs->appFile("mirrors.ini"), addresses));
    m_mirrors.reset(new Mirrors);
    QVERIFY(m_mirrors->initDefault(m_dirs->appFile("mirrors.ini"), version));
    // Confirms every address was loaded; corruptCopyDropsMirror relies on the pool starting at two
    // and dropping to one.
    QCOMPARE(m_mirrors->mirrors().size(), count);
}

// An empty list ends inside execute: finished is counted right after the call without waiting,
// progress is already the full 0.4 share, and no request reaches the mirror.
void tst_DownloadFileList::emptyListNeedsNothing()
{
    startMirrors(1, m_dirs->appDir());
    QList<FileDownloadSpecification> downloads;
    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(spyTexts(messages), QStringList{"No downloads needed"});
    QCOMPARE(stage.progress(), 0.4);
    QVERIFY(treeSnapshot(m_config->m_tempDir).isEmpty());
    QCOMPARE(m_servers.first()->totalRequests(), 0);
}

void tst_DownloadFileList::fetchesIntoSubdirectories()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    // b is 70000 bytes so that enough progress reports arrive during its transfer for the count
    // checked below.
    const QByteArray a = "top-level file", b = QByteArray(70000, 'b'), c = "another one in the same directory";
    QVERIFY(TestDirs::writeFile(root + "/12/client/a.txt", a));
    QVERIFY(TestDirs::writeFile(root + "/12/client/sub/deeper/b.bin", b));
    QVERIFY(TestDirs::writeFile(root + "/12/client/sub/deeper/c.txt", c));
    // A stale partial copy from an earlier session is overwritten.
    QVERIFY(TestDirs::writeFile(temp("a.txt"), "stale"));
    startMirrors(2, root);

    QList<FileDownloadSpecification> downloads{record("a.txt", a), record("sub/deeper/b.bin", b),
                                               record("sub/deeper/c.txt", c)};
    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    // Every progress report is the sum of the file tasks' progress times the stage's share.
    int reports = 0, mismatches = 0;
    // On each report, the value must equal the summed subtask progress times 0.4 to within 1e-9.
    // This is only checked while the stage runs, because its final value is set when it ends.
    connect(&stage, &TaskSpecification::updateProgress, this, [&](qreal value) {
        double sum = 0;
        for (TaskSpecification *task : stage.subTasks())
            sum += task->progress();
        ++reports;
        if (stage.state() == TaskSpecification::TaskRunning && qAbs(value - sum * 0.4) > 1e-9)
            ++mismatches;
    });
    stage.execute();
    // The directories exist before any transfer has started.
    QVERIFY(QFileInfo(temp("sub/deeper")).isDir());
    QVERIFY(finished.wait(20000));
    QCOMPARE(canceled.size(), 0);
    QCOMPARE(spyTexts(messages).first(), QStringLiteral("Downloading files"));

    QCOMPARE(TestDirs::readFile(temp("a.txt")), a);
    QCOMPARE(TestDirs::readFile(temp("sub/deeper/b.bin")), b);
    QCOMPARE(TestDirs::readFile(temp("sub/deeper/c.txt")), c);
    // Rounded to thousandths so that float error in summing the subtasks' shares does not fail the
    // equality with 0.4.
    QCOMPARE(qRound(stage.progress() * 1000), 400);
    QVERIFY(reports > 10);
    QCOMPARE(mismatches, 0);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = true;
    stage.timeTick(done, total, speed, downloading);
    // "top-level file" is 14 bytes and c is 33, so the total is 14 + 70000 + 33 = 70047, and done
    // must equal it.
    QCOMPARE(total, quint64(a.size() + b.size() + c.size()));
    QCOMPARE(done, total);
    QVERIFY(!downloading);
    // Finished files no longer hold their transfer and check; the figures above came without them.
    for (TaskSpecification *task : stage.subTasks()) {
        if (auto *composed = qobject_cast<ComposedTaskSpecification *>(task))
            QVERIFY(composed->subTasks().isEmpty());
    }
}

void tst_DownloadFileList::streamLimitHolds()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QList<FileDownloadSpecification> downloads;
    for (int i = 0; i < 10; ++i) {
        const QByteArray content = "file number " + QByteArray::number(i);
        QVERIFY(TestDirs::writeFile(root + QStringLiteral("/12/client/f%1").arg(i), content));
        downloads << record(QStringLiteral("f%1").arg(i), content);
    }
    // Enough mirrors that only the stream limit holds transfers back.
    startMirrors(10, root);
    // Only f0 answers on every mirror, so whichever mirror a task draws, f1 to f9 hang once
    // started and hold their streams.
    for (FakeHttpServer *server : std::as_const(m_servers)) {
        for (int i = 1; i < 10; ++i)
            server->setBehaviour(QStringLiteral("/12/client/f%1").arg(i), FakeHttpServer::Behaviour::silence());
    }
    const auto requests = [this] {
        int sum = 0;
        for (FakeHttpServer *server : std::as_const(m_servers))
            sum += server->totalRequests();
        return sum;
    };

    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    stage.execute();
    // Six start at once; f0 finishes, so the seventh starts, and no more.
    QTRY_COMPARE_WITH_TIMEOUT(requests(), 7, 10000);
    // Counts subtasks in one state; after f0 ends the ten tasks split 1 finished, 6 running and 3
    // idle.
    const auto inState = [&stage](TaskSpecification::TaskState state) {
        int count = 0;
        for (TaskSpecification *task : stage.subTasks())
            count += task->state() == state ? 1 : 0;
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(inState(TaskSpecification::TaskFinished), 1, 10000);
    // The wait gives the stage time to start an eighth transfer if it wrongly would; the request
    // count must still be 7.
    QTest::qWait(200);
    QCOMPARE(requests(), 7);
    QCOMPARE(inState(TaskSpecification::TaskRunning), 6);
    QCOMPARE(inState(TaskSpecification::TaskIdle), 3);

    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    stage.userCanceled();
    QTRY_COMPARE_WITH_TIMEOUT(canceled.size(), 1, 10000);
    QVERIFY(stage.state() == TaskSpecification::TaskUserCanceled
            || stage.state() == TaskSpecification::TaskErrorCanceled);
    // Cancelling starts none of the three idle tasks, so no request is added.
    QCOMPARE(requests(), 7);
}

// File i is "file number i" followed by i * 100 'x' bytes, so sizes and digests differ; f2, for
// example, is 13 + 200 = 213 bytes. Any failed write returns an empty list, which fails the
// caller's size check.
QList<FileDownloadSpecification> tst_DownloadFileList::writeFiles(const QString &root, int count)
{
    QList<FileDownloadSpecification> downloads;
    for (int i = 0; i < count; ++i) {
        const QByteArray content = "file number " + QByteArray::number(i) + QByteArray(i * 100, 'x');
        if (!TestDirs::writeFile(root + QStringLiteral("/12/client/f%1").arg(i), content))
            return {};
        downloads << record(QStringLiteral("f%1").arg(i), content);
    }
    return downloads;
}

int tst_DownloadFileList::requests() const
{
    int sum = 0;
    for (FakeHttpServer *server : std::as_const(m_servers))
        sum += server->totalRequests();
    return sum;
}

void tst_DownloadFileList::tasksMadeOnlyAheadOfStreams()
{
    // A release of very many files must not hold a task for each before the first request:
    // tasks are made two streams' worth ahead of the running ones.
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QList<FileDownloadSpecification> downloads = writeFiles(root, 30);
    QCOMPARE(downloads.size(), 30);
    // With two streams, four tasks exist right after execute: two running and two made ahead of
    // them.
    m_config->m_downloadStreams = 2;
    startMirrors(2, root);
    for (FakeHttpServer *server : std::as_const(m_servers)) {
        // f0 to f3 answer and f4 onward hang, so the window comes to rest at a known place.
        for (int i = 4; i < 30; ++i)
            server->setBehaviour(QStringLiteral("/12/client/f%1").arg(i), FakeHttpServer::Behaviour::silence());
    }

    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    stage.execute();
    QCOMPARE(stage.subTasks().size(), 4);
    // f0 to f3 done, f4 and f5 hang, f6 and f7 wait.
    QTRY_COMPARE_WITH_TIMEOUT(requests(), 6, 10000);
    QTest::qWait(200);
    QCOMPARE(requests(), 6);
    // Four finished, two hanging and two made ahead give 8 tasks, far short of the 30 in the list.
    QCOMPARE(stage.subTasks().size(), 8);
    // Made but not started, the tasks ahead add nothing to the progress.
    QCOMPARE(qRound(stage.progress() / 0.4 * 30), 4);
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    stage.timeTick(done, total, speed, downloading);
    quint64 all = 0;
    for (const FileDownloadSpecification &file : std::as_const(downloads))
        all += file.size;
    // The total comes from all thirty records, not only from the eight tasks made so far.
    QCOMPARE(total, all);

    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    stage.userCanceled();
    QTRY_COMPARE_WITH_TIMEOUT(canceled.size(), 1, 10000);
    QVERIFY(stage.state() == TaskSpecification::TaskUserCanceled
            || stage.state() == TaskSpecification::TaskErrorCanceled);
    QTest::qWait(100);
    // After the cancel no further tasks are made and no requests go out.
    QCOMPARE(stage.subTasks().size(), 8);
    QCOMPARE(requests(), 6);
}

void tst_DownloadFileList::manyFilesThroughSmallWindow()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QList<FileDownloadSpecification> downloads = writeFiles(root, 40);
    QCOMPARE(downloads.size(), 40);
    m_config->m_downloadStreams = 3;
    startMirrors(3, root);

    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    int mostMade = 0;
    // Counts unfinished subtasks at each report. With three streams they may never exceed 3 * 2 =
    // 6: three running plus three made ahead.
    connect(&stage, &TaskSpecification::updateProgress, this, [&] {
        int unfinished = 0;
        for (TaskSpecification *task : stage.subTasks())
            unfinished += task->state() != TaskSpecification::TaskFinished ? 1 : 0;
        mostMade = qMax(mostMade, unfinished);
    });
    stage.execute();
    QVERIFY(finished.wait(20000));
    QCOMPARE(canceled.size(), 0);
    QVERIFY2(mostMade <= 6, qPrintable(QString::number(mostMade)));
    QCOMPARE(stage.subTasks().size(), 40);
    for (int i = 0; i < 40; ++i) {
        const QByteArray content = TestDirs::readFile(temp(QStringLiteral("f%1").arg(i)));
        QCOMPARE(md5Hex(content), downloads.at(i).md5);
    }
    // Exactly one request per file: no retries and no request sent twice.
    QCOMPARE(requests(), 40);
    QCOMPARE(qRound(stage.progress() * 1000), 400);
}

void tst_DownloadFileList::corruptCopyDropsMirror()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    const QByteArray one = QByteArray(30000, '1'), two = QByteArray(40000, '2');
    QVERIFY(TestDirs::writeFile(root + "/12/client/one.bin", one));
    QVERIFY(TestDirs::writeFile(root + "/12/client/two.bin", two));
    startMirrors(2, root);
    // Two files, two streams, two mirrors: each mirror serves one file first, so the bad one is hit.
    m_config->m_downloadStreams = 2;
    // Only the first mirror corrupts its replies. With two files and two streams, each mirror gets
    // one file first, so the corrupt mirror serves exactly one of them.
    m_servers.first()->setDefaultBehaviour(FakeHttpServer::Behaviour::corrupt(100, 4));

    QList<FileDownloadSpecification> downloads{record("one.bin", one), record("two.bin", two)};
    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    QVERIFY(finished.wait(20000));

    QCOMPARE(TestDirs::readFile(temp("one.bin")), one);
    QCOMPARE(TestDirs::readFile(temp("two.bin")), two);
    // The corrupt mirror sees one request and is dropped after it. The other serves its own file
    // and the retried one, so it sees two, and it is the only mirror left in the pool.
    QCOMPARE(m_servers.first()->totalRequests(), 1);
    QCOMPARE(m_servers.last()->totalRequests(), 2);
    QCOMPARE(m_mirrors->mirrors().size(), 1);
    QCOMPARE(m_mirrors->mirrors().first().name, QStringLiteral("m1"));

    // Which file went to the corrupt mirror depends on the pool's random draw, so it is read from
    // that server's first requested path.
    const QString bad = m_servers.first()->requestedPaths().first() == QLatin1String("/12/client/one.bin")
                            ? QStringLiteral("one.bin")
                            : QStringLiteral("two.bin");
    const QStringList log = spyTexts(messages);
    // The signature message names the full working path, while the next line names the bare file;
    // exactly one mirror is invalidated.
    const int failed = log.indexOf(QStringLiteral("Signature check failed for %1").arg(temp(bad)));
    QVERIFY2(failed >= 0, qPrintable(log.join('\n')));
    QCOMPARE(log.value(failed + 1), QStringLiteral("md5 sum for %1 failed, invalidating mirror and retrying").arg(bad));
    QCOMPARE(log.filter(QStringLiteral("invalidating mirror")).size(), 1);

    // The total shown stays the product ini's figure although one file came twice.
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    stage.timeTick(done, total, speed, downloading);
    // The total stays 30000 + 40000 from the records, although one file was transferred twice.
    QCOMPARE(total, quint64(one.size() + two.size()));
}

void tst_DownloadFileList::blockedDirectoryStopsBeforeTransfers()
{
    startMirrors(1, m_dirs->appDir());
    // A plain file named "sub" stops the stage from creating the directory that sub/b.txt needs.
    QVERIFY(TestDirs::writeFile(temp("sub"), "a file where a directory belongs"));
    // These contents are on no mirror, which does not matter because no transfer may start.
    QList<FileDownloadSpecification> downloads{record("a.txt", "a"), record("sub/b.txt", "b")};
    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy canceled(&stage, SIGNAL(canceled(TaskSpecification*)));
    stage.execute();
    // The cancel happens within execute, before any event runs, and the state is the error one,
    // not the user one.
    QCOMPARE(canceled.size(), 1);
    QCOMPARE(stage.state(), TaskSpecification::TaskErrorCanceled);
    QCOMPARE(spyTexts(messages),
             QStringList{QStringLiteral("Could not create dir %1/sub").arg(QDir(m_config->m_tempDir).canonicalPath())});
    QTest::qWait(100);
    // Even after events have run, neither file was requested, a.txt included.
    QCOMPARE(m_servers.first()->totalRequests(), 0);
}

// A run killed mid-file left part of it in the working directory: the next run asks only
// for the rest, and the check passes on the digest taken over prefix and rest.
void tst_DownloadFileList::partialFileFromAnEarlierRunIsContinued()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QByteArray big(700000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((quint32(i) * 7919u) >> 5);
    QVERIFY(TestDirs::writeFile(root + "/12/client/sub/big.bin", big));
    // The first 250000 bytes are already in place, as a killed run would leave them.
    QVERIFY(TestDirs::writeFile(temp("sub/big.bin"), big.left(250000)));
    startMirrors(1, root);

    QList<FileDownloadSpecification> downloads{record("sub/big.bin", big)};
    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    QVERIFY(finished.wait(20000));
    QCOMPARE(TestDirs::readFile(temp("sub/big.bin")), big);
    // A single range request from the prefix's end, and exactly the remaining 450000 bytes sent.
    QCOMPARE(m_servers.first()->requestedRanges(), QList<QByteArray>{"bytes=250000-"});
    QCOMPARE(m_servers.first()->bodyBytesSent(), qint64(big.size() - 250000));
    QVERIFY(spyTexts(messages).contains(QStringLiteral("Resuming client/sub/big.bin at 250000 bytes")));
    QVERIFY(spyTexts(messages).filter(QStringLiteral("failed")).isEmpty());
}

// A kept prefix that is not what the product ini promises (damaged on disk, or from a
// mirror that cut a corrupt beginning short) shows only in the sum of the whole file. The
// mirror that served the rest is not to blame: the file comes whole, with a plain request,
// and both mirrors stay.
void tst_DownloadFileList::resumedFileFailingItsSumComesWhole()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    const QByteArray data = QByteArray(60000, 'd') + QByteArray(60000, 'e');
    QVERIFY(TestDirs::writeFile(root + "/12/client/data.bin", data));
    // 30000 bytes of 'X' where the file begins with 'd', so resuming from 30000 yields a whole
    // file whose md5 fails.
    QVERIFY(TestDirs::writeFile(temp("data.bin"), QByteArray(30000, 'X')));
    startMirrors(2, root);

    QList<FileDownloadSpecification> downloads{record("data.bin", data)};
    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    QVERIFY(finished.wait(20000));
    QCOMPARE(TestDirs::readFile(temp("data.bin")), data);
    const QStringList log = spyTexts(messages);
    QVERIFY2(log.contains(QStringLiteral("md5 sum for data.bin failed after resuming, fetching the whole file")),
             qPrintable(log.join('\n')));
    QCOMPARE(log.filter(QStringLiteral("invalidating mirror")).size(), 0);
    QCOMPARE(m_mirrors->mirrors().size(), 2);
    QList<QByteArray> ranges;
    qint64 served = 0;
    for (FakeHttpServer *server : std::as_const(m_servers)) {
        ranges += server->requestedRanges();
        served += server->bodyBytesSent();
    }
    // Which mirror served the ranged request and which the plain one depends on the pool's draws,
    // so both lists are merged and sorted; the empty (plain) range sorts first.
    std::sort(ranges.begin(), ranges.end());
    QCOMPARE(ranges, (QList<QByteArray>{QByteArray(), "bytes=30000-"}));
    // 120000 - 30000 = 90000 bytes for the resumed attempt, plus 120000 for the whole file: 210000
    // in all.
    QCOMPARE(served, qint64(data.size() - 30000 + data.size()));
}

// Three streams share one limit: together they take about as long as the limit says
// (the bucket's first tenth of a second comes at once), and none of them is given up as
// idle or slow for waiting its turn.
void tst_DownloadFileList::speedLimitHoldsForAllStreams()
{
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QList<FileDownloadSpecification> downloads;
    for (int i = 0; i < 3; ++i) {
        const QByteArray content(200000, char('a' + i));
        QVERIFY(TestDirs::writeFile(root + QStringLiteral("/12/client/f%1").arg(i), content));
        downloads << record(QStringLiteral("f%1").arg(i), content);
    }
    startMirrors(3, root);
    // Three 200000-byte files share one limiter, so the three streams together are held to this
    // rate.
    m_config->m_maxSpeed = 400; // KB/s: 600000 bytes in about 1.5 s
    m_config->m_downloadStreams = 3;

    DownloadFileListTaskSpecification stage(&downloads, m_manager.get(), m_mirrors.get(), m_config.get(), nullptr,
                                            0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    QElapsedTimer clock;
    clock.start();
    stage.execute();
    // Ticks driven fast, as if seconds passed: a transfer waiting for the limit would
    // otherwise reach the idle limit (16 ticks) long before the end.
    QTimer ticker;
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, this, [&] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        stage.timeTick(done, total, speed, downloading);
        ++ticks;
    });
    // A tick every 25 ms; over more than 40 ticks a transfer held back by the limiter would pass
    // the 16-tick idle limit several times if waiting counted as idle.
    ticker.start(25);
    QVERIFY(finished.wait(20000));
    const qint64 elapsed = clock.elapsed();
    // The lower bound sits below 1.5 s to allow for the bucket's first tenth of a second coming at
    // once; the upper bound catches a limiter that holds transfers back too much.
    QVERIFY2(elapsed >= 1300 && elapsed < 4000, qPrintable(QString::number(elapsed)));
    QVERIFY(ticks > 40);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(TestDirs::readFile(temp(QStringLiteral("f%1").arg(i))), QByteArray(200000, char('a' + i)));
    // No message mentions a mirror and no mirror has an error, so no stream was given up or
    // retried while waiting for the limiter.
    QCOMPARE(spyTexts(messages).filter(QStringLiteral("mirror")).size(), 0);
    for (const FTPSiteAccessData &mirror : m_mirrors->mirrors())
        QCOMPARE(mirror.errorCount, 0u);
}

// The class is declared in this source file, so its moc output is included at the end.
CORVANE_TEST_MAIN(tst_DownloadFileList)
#include "tst_downloadfilelist.moc"

/*
 * Exercises the UDP update server and the pieces behind it. ServerSettings::parse turns an ini
 * text into three fixed replies (versions, news, banner) plus warnings. UpdateServer serves them
 * on a version port and a banner port, and picks up changes to the file at the next request.
 * ResponseRateLimiter gives each address prefix a token bucket driven by an injectable clock. Some
 * tests run the server in ServerThread so that the blocking UpdateChecker and Banner clients on
 * the test thread get their answers; others start it directly, drive it with ManualClock and count
 * answers through Flooder. The last test runs the built program as a process and reads its
 * start-up line and counters from stderr.
 */
#include "banner.h"
#include "serversettings.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatechecker.h"
#include "updateserver.h"

#include <QDir>
#include <QNetworkDatagram>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSignalSpy>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <csignal>

namespace {

// Reference settings used by most tests; the "full" row of settings_data lists the replies they
// must give. The news text holds commas and quotes, and alpha is left empty, so the third channel
// goes out blank.
const QByteArray Settings =
    "# test settings\n"
    "[versions]\n"
    "stable = 12\n"
    "stable_label = 3.0.5\n"
    "beta = 13\n"
    "beta_label = 3.1 beta#2\n"
    "alpha =\n"
    "\n"
    "[news]\n"
    "text = New: <a href=\"http://127.0.0.1/news?a=1,b=2\">read more</a>, today\n"
    "\n"
    "[banner]\n"
    "picture = http://127.0.0.1/banner.png\n"
    "click = http://127.0.0.1/click\n";

// QSaveFile writes to a temporary file and renames it over path on commit, so readers see a new
// file rather than a changed one; returns false if any step fails or the write is short.
bool writeAtomically(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

// Truncates and rewrites the existing file, keeping it the same file on disk; used both to set up
// each test and to mimic an editor saving in place.
bool writeInPlace(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Runs the server on 127.0.0.1 in its own thread, so that the blocking
// latest-version query on the test's thread gets its answers.
class ServerThread : public QThread
{
public:
    explicit ServerThread(const QString &settingsPath)
        : m_settingsPath(settingsPath)
    {
    }
    // Ends the event loop started in run() and waits for the thread, so the server is destroyed
    // before this object goes away.
    ~ServerThread() override
    {
        quit();
        wait();
    }

    // Blocks until run() has tried to start the server; the loop guards against spurious wakeups.
    // A false result means start failed, and the counter accessors must then not be used.
    bool startServer()
    {
        start();
        QMutexLocker lock(&m_mutex);
        while (!m_ready)
            m_cond.wait(&m_mutex);
        return m_server != nullptr;
    }
    // run() fills in the ports before setting m_ready, so they are valid once startServer has
    // returned.
    quint16 versionPort() const { return m_versionPort; }
    quint16 bannerPort() const { return m_bannerPort; }
    // These read through m_server, which points at the server on the run() stack, so they only
    // give results while the thread runs a started server.
    qint64 ignored() const { return m_server.load()->ignoredCount(); }
    qint64 malformed() const { return m_server.load()->malformedCount(); }
    qint64 answered() const { return m_server.load()->answeredCount(); }
    qint64 limited() const { return m_server.load()->limitedCount(); }

protected:
    void run() override
    {
        // Built on this thread so that its sockets belong to it and are served by exec() below;
        // port 0 for both services lets the system pick free ports.
        UpdateServer server(m_settingsPath);
        const bool ok = server.start(QHostAddress(QHostAddress::LocalHost), 0, 0);
        {
            // Everything startServer reads is published under the mutex before the wake-up.
            QMutexLocker lock(&m_mutex);
            m_versionPort = server.versionPort();
            m_bannerPort = server.bannerPort();
            m_server = ok ? &server : nullptr;
            m_ready = true;
            m_cond.wakeAll();
        }
        if (ok)
            exec();
        // Cleared before the local server is destroyed at the end of run().
        m_server = nullptr;
    }

private:
    QString m_settingsPath;
    QMutex m_mutex;
    QWaitCondition m_cond;
    bool m_ready = false;
    // Atomic because the test thread reads it through the counter accessors while run() sets and
    // clears it.
    std::atomic<UpdateServer *> m_server{nullptr};
    quint16 m_versionPort = 0;
    quint16 m_bannerPort = 0;
};

// Result of one version query: ok from checkUpdate, one (version, label) pair per channel index 0
// to 2, and the news text.
struct Query
{
    bool ok = false;
    QList<QPair<QString, QString>> channels;
    QString news;
};

Query queryVersions(quint16 port)
{
    // A fresh checker per call, so nothing from an earlier query carries over; checkUpdate blocks
    // until it is answered or fails.
    UpdateChecker checker(QByteArray("127.0.0.1"), port);
    Query q;
    q.ok = checker.checkUpdate();
    for (int c = 0; c < 3; ++c)
        q.channels.append(checker.getClientVersionByChannel(UpdateChannel(c)));
    q.news = checker.m_newsText;
    return q;
}

// Sends one datagram from a fresh socket and returns the first answer, or a
// null array when none arrives within the wait.
QByteArray exchange(quint16 port, const QByteArray &request, int waitMs = 2000)
{
    QUdpSocket socket;
    // Bound to the loopback with port 0, so each call comes from a new source port.
    socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
    socket.writeDatagram(request, QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForReadyRead(waitMs))
        return QByteArray();
    // Only the first pending datagram is read; any later one is dropped with the socket.
    QByteArray answer(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(answer.data(), answer.size());
    // A zero-length answer yields a null array here, so it is turned into an empty non-null one;
    // only a timeout returns null, letting callers tell silence from an empty reply.
    return answer.isNull() ? QByteArray("") : answer;
}

// A clock the test moves by hand, for the rate limits.
struct ManualClock
{
    // Counts nanoseconds, since advanceMs multiplies by 1 000 000. The shared pointer lets every
    // clock function handed out follow later advances and outlive this struct.
    std::shared_ptr<std::atomic<qint64>> now = std::make_shared<std::atomic<qint64>>(1000000000);
    ResponseRateLimiter::Clock function() const
    {
        auto time = now;
        return [time] { return time->load(); };
    }
    // Negative values move the clock back, which limitRefills relies on.
    void advanceMs(qint64 ms) { *now += ms * 1000000; }
};

// Sends floods of requests and counts their answers. It keeps the number of
// requests the server must have dealt with, since an answer may arrive before
// the server has counted it.
struct Flooder
{
    UpdateServer &server;
    QHostAddress source;
    // Total requests, from this flooder and from others, already accounted for in the server's
    // answered and limited counters.
    qint64 handled = 0;

    // Requests sent by others meanwhile.
    void expect(int requests) { handled += requests; }

    // Sends count copies of request and returns how many answers came back
    // once the server has dealt with every one; -1 when that does not happen.
    int send(quint16 port, const QByteArray &request, int count)
    {
        QUdpSocket socket;
        if (!socket.bind(source, 0))
            return -1;
        // Requests of this batch the server has counted so far, found by taking away everything
        // counted before; the counters cover every source, hence expect().
        const auto dealtWith = [&] { return server.answeredCount() + server.limitedCount() - handled; };
        // After every 50th datagram (i = 49, 99, …) the loop waits until the server has counted
        // everything sent so far, that is dealtWith() > i; a 5 s stall gives -1.
        for (int i = 0; i < count; ++i) {
            if (socket.writeDatagram(request, QHostAddress(QHostAddress::LocalHost), port) != request.size())
                return -1;
            // Never more in flight than the socket buffers surely hold.
            if (i % 50 == 49 && !QTest::qWaitFor([&] { return dealtWith() > i; }, 5000))
                return -1;
        }
        // Every request must be counted before answers are gathered, so the tally below does not
        // miss late replies.
        if (!QTest::qWaitFor([&] { return dealtWith() == count; }, 5000))
            return -1;
        handled += count;
        int answers = 0;
        // Drains whatever has arrived, then waits up to 100 ms for each further datagram; the loop
        // ends at the first 100 ms with nothing new.
        while (socket.hasPendingDatagrams() || socket.waitForReadyRead(100)) {
            socket.receiveDatagram();
            ++answers;
        }
        return answers;
    }
};

// The example block the README shows publishers.
QByteArray readmeExample()
{
    QFile readme(QStringLiteral(CORVANE_README_PATH));
    if (!readme.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = readme.readAll();
    // Finds the first code fence after the line naming the example file and returns the text up to
    // the closing fence; for ":\n```\na=1\n```" it returns "a=1\n", as the +4 skips the opening
    // fence and its newline. Empty when the README cannot be read or a marker is missing, which
    // fails publishedExamplesLoad_data.
    const int intro = text.indexOf("`tools/update-server/update-server.example.ini`:");
    const int start = text.indexOf("```\n", intro);
    const int end = text.indexOf("```", start + 4);
    if (intro < 0 || start < 0 || end < 0)
        return QByteArray();
    return text.mid(start + 4, end - start - 4);
}

} // namespace

class tst_UpdateServer : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_dirs.reset(new TestDirs);
        QVERIFY(m_dirs->isValid());
        m_settingsPath = m_dirs->tempDir() + QStringLiteral("/update-server.ini");
        // Each test starts from a new directory holding the reference settings, written in place.
        QVERIFY(writeInPlace(m_settingsPath, Settings));
    }
    void cleanup() { m_dirs.reset(); }

    // versions holds one entry per channel in the order stable, beta, alpha, joined by commas,
    // each the version followed by '#' and the label when there is one. news is a single zero byte
    // when no text is set. banner is the picture and click addresses joined by a comma, or empty
    // when none can be sent. warned says whether parse must report anything.
    void settings_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("versions");
        QTest::addColumn<QByteArray>("news");
        QTest::addColumn<QByteArray>("banner");
        QTest::addColumn<bool>("warned");

        QTest::newRow("full") << Settings << QByteArray("12#3.0.5,13#3.1 beta#2,")
                              << QByteArray("New: <a href=\"http://127.0.0.1/news?a=1,b=2\">read more</a>, today")
                              << QByteArray("http://127.0.0.1/banner.png,http://127.0.0.1/click") << false;
        QTest::newRow("empty file") << QByteArray() << QByteArray(",,") << QByteArray("\0", 1) << QByteArray()
                                    << false;
        // Keys match regardless of case, CRLF endings are accepted, lines starting with ';' or '#'
        // are comments, and the alpha label may come before its version.
        QTest::newRow("CRLF, comments, case of keys")
            << QByteArray("; c\r\n[Versions]\r\nSTABLE=7\r\n# x=y\r\nalpha_label=a\r\nalpha=9\r\n")
            << QByteArray("7,,9#a") << QByteArray("\0", 1) << QByteArray() << false;
        // A label alone gives no entry and no warning.
        QTest::newRow("label without version is dropped")
            << QByteArray("[versions]\nbeta_label=x\n") << QByteArray(",,") << QByteArray("\0", 1)
            << QByteArray() << false;
        // Only plain non-negative decimals count: "12a" and "-3" are dropped with a warning, and
        // alpha=14 is still taken.
        QTest::newRow("version not decimal")
            << QByteArray("[versions]\nstable=12a\nbeta=-3\nalpha=14\n") << QByteArray(",,14")
            << QByteArray("\0", 1) << QByteArray() << true;
        // A comma would break the reply's separators, so the label is dropped and the version
        // kept, giving "12" with no label.
        QTest::newRow("comma in label")
            << QByteArray("[versions]\nstable=12\nstable_label=1,2\n") << QByteArray("12,,")
            << QByteArray("\0", 1) << QByteArray() << true;
        // Characters with no Latin-1 form go out as '?', and this counts as a warning.
        QTest::newRow("UTF-8 text goes out as Latin-1")
            << QByteArray("[news]\ntext=Gr\xc3\xbc\xc3\x9f""e \xe2\x82\xac\n") << QByteArray(",,")
            << QByteArray("Gr\xfc\xdf""e ?") << QByteArray() << true;
        // 5000 bytes of news are cut to 4095, with a warning.
        QTest::newRow("long news is cut")
            << QByteArray("[news]\ntext=" + QByteArray(5000, 'n') + "\n") << QByteArray(",,")
            << QByteArray(4095, 'n') << QByteArray() << true;
        // A picture without a click address still gives a banner, with an empty field after the
        // comma.
        QTest::newRow("banner without click address")
            << QByteArray("[banner]\npicture=http://127.0.0.1/p.png\n") << QByteArray(",,")
            << QByteArray("\0", 1) << QByteArray("http://127.0.0.1/p.png,") << false;
        // Without a picture there is no banner at all, and no warning.
        QTest::newRow("banner without picture")
            << QByteArray("[banner]\nclick=http://127.0.0.1/\n") << QByteArray(",,") << QByteArray("\0", 1)
            << QByteArray() << false;
        // A comma in either address drops the whole banner, with a warning.
        QTest::newRow("comma in banner address")
            << QByteArray("[banner]\npicture=http://127.0.0.1/a,b.png\nclick=http://127.0.0.1/\n")
            << QByteArray(",,") << QByteArray("\0", 1) << QByteArray() << true;
        // A picture address of over 1100 bytes makes the banner too long, so it is dropped with a
        // warning.
        QTest::newRow("banner longer than a reply")
            << QByteArray("[banner]\npicture=http://127.0.0.1/" + QByteArray(1100, 'p') + "\nclick=x\n")
            << QByteArray(",,") << QByteArray("\0", 1) << QByteArray() << true;
        // A '#' after whitespace starts a comment, while one inside a word or address stays, as in
        // the label and the click address; a tab before '#' leaves beta empty.
        QTest::newRow("inline comments")
            << QByteArray("[versions]\nstable = 12   # directory\nstable_label = 3.1 beta#2 # note\nbeta =\t#\n"
                          "alpha = # none\n[news]\ntext = Patch #5 is out  # shown as is\n"
                          "[banner]\npicture = http://x/p.png   # 468x60\nclick = http://x/#top\n")
            << QByteArray("12#3.1 beta#2,,") << QByteArray("Patch #5 is out")
            << QByteArray("http://x/p.png,http://x/#top") << false;
        // Unknown keys, lines without '=', other sections and a broken header all warn; beta=6
        // comes after [other], so it is not read as a version.
        QTest::newRow("unknown keys and lines")
            << QByteArray("[versions]\nstable=5\nfoo=1\njunk\n[other]\nx=1\n[broken\nbeta=6\n")
            << QByteArray("5,,") << QByteArray("\0", 1) << QByteArray() << true;
    }

    void settings()
    {
        QFETCH(QByteArray, content);
        QStringList warnings;
        const ServerSettings s = ServerSettings::parse(content, &warnings);
        QTEST(s.versionsReply(), "versions");
        QTEST(s.newsReply(), "news");
        QTEST(s.bannerReply(), "banner");
        // Only whether warnings exist is checked, not their text.
        QTEST(!warnings.isEmpty(), "warned");
    }

    void answersLatestVersionQuery()
    {
        ServerThread server(m_settingsPath);
        QVERIFY(server.startServer());

        const Query q = queryVersions(server.versionPort());
        QVERIFY(q.ok);
        QCOMPARE(q.channels.at(0), qMakePair(QStringLiteral("12"), QStringLiteral("3.0.5")));
        QCOMPARE(q.channels.at(1), qMakePair(QStringLiteral("13"), QStringLiteral("3.1 beta#2")));
        // Alpha is empty in the reference settings, so its version comes back empty.
        QCOMPARE(q.channels.at(2).first, QString());
        QCOMPARE(q.news,
                 QStringLiteral("New: <a href=\"http://127.0.0.1/news?a=1,b=2\">read more</a>, today"));
    }

    void answersBannerQuery()
    {
        ServerThread server(m_settingsPath);
        QVERIFY(server.startServer());

        Banner banner(QStringLiteral("127.0.0.1"), server.bannerPort());
        QSignalSpy spy(&banner, &Banner::bannerFound);
        // run() sends the request, and the answer arrives through the event loop that spy.wait
        // spins; the signal carries the picture address, then the click address.
        banner.run();
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1/banner.png"));
        QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("http://127.0.0.1/click"));
    }

    // Editors either rewrite a file in place or replace it; both are seen at
    // the next request, also when the size does not change.
    void settingsChangePickedUpWithoutRestart_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("rewritten in place") << false;
        QTest::newRow("replaced by rename") << true;
    }

    void settingsChangePickedUpWithoutRestart()
    {
        QFETCH(bool, replace);
        ServerThread server(m_settingsPath);
        QVERIFY(server.startServer());
        QCOMPARE(queryVersions(server.versionPort()).channels.at(0).first, QStringLiteral("12"));

        QByteArray changed = Settings;
        changed.replace("stable = 12", "stable = 21");
        changed.replace("banner.png", "banner.jpg");
        // 12→21 and png→jpg keep the length, so the change cannot be noticed by file size alone.
        QCOMPARE(changed.size(), Settings.size());
        // Replacing gives a new file through a rename; the other branch rewrites the same file.
        QVERIFY(replace ? writeAtomically(m_settingsPath, changed) : writeInPlace(m_settingsPath, changed));

        QCOMPARE(queryVersions(server.versionPort()).channels.at(0).first, QStringLiteral("21"));
        Banner banner(QStringLiteral("127.0.0.1"), server.bannerPort());
        QSignalSpy spy(&banner, &Banner::bannerFound);
        banner.run();
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1/banner.jpg"));
    }

    // A settings file that vanishes or becomes unusable leaves the last good
    // settings in force.
    void badSettingsFileKeepsLastSettings_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("removed") << "remove";
        QTest::newRow("larger than 1 MiB") << "huge";
        QTest::newRow("replaced by a directory") << "directory";
    }

    void badSettingsFileKeepsLastSettings()
    {
        QFETCH(QString, damage);
        ServerThread server(m_settingsPath);
        QVERIFY(server.startServer());

        // Every case first removes the file; "huge" and "directory" then put something unusable at
        // the same path.
        QVERIFY(QFile::remove(m_settingsPath));
        if (damage == QLatin1String("huge"))
            QVERIFY(writeInPlace(m_settingsPath, "[versions]\nstable=99\n" + QByteArray(2 * 1024 * 1024, '#')));
        else if (damage == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(m_settingsPath));

        const Query q = queryVersions(server.versionPort());
        QVERIFY(q.ok);
        // Still 12 from the settings loaded at start.
        QCOMPARE(q.channels.at(0).first, QStringLiteral("12"));
    }

    // What the README and the shipped example show publishers loads as it stands.
    void publishedExamplesLoad_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("versions");
        QTest::addColumn<QByteArray>("banner");

        const QByteArray readme = readmeExample();
        QFile example(QFileInfo(QStringLiteral(CORVANE_README_PATH)).absolutePath()
                      + QStringLiteral("/tools/update-server/update-server.example.ini"));
        // Both sources must be found, otherwise the rows would test nothing.
        QVERIFY(!readme.isEmpty());
        QVERIFY(example.open(QIODevice::ReadOnly));
        QTest::newRow("README block") << readme << QByteArray("12#3.0.5,13#3.1 beta,")
                                      << QByteArray("http://cdn.example.org/banner.png,https://www.example.org/");
        QTest::newRow("example file") << example.readAll() << QByteArray("12#3.0.5,13#3.1 beta,")
                                      << QByteArray("http://127.0.0.1:8080/banner.png,https://www.example.org/");
    }

    void publishedExamplesLoad()
    {
        QFETCH(QByteArray, content);
        QStringList warnings;
        const ServerSettings s = ServerSettings::parse(content, &warnings);
        // Published examples must parse without a single warning.
        QCOMPARE(warnings, QStringList());
        QTEST(s.versionsReply(), "versions");
        QTEST(s.bannerReply(), "banner");
        QVERIFY(s.newsReply().startsWith("Corvane 3.0.5 is out! <a href=\"https://www.example.org/news\">"));
        QVERIFY(s.newsReply().endsWith("<!--URL=https://www.example.org/-->"));
    }

    // One bucket per prefix: a source exhausts its own prefix's burst and
    // nobody else's.
    void limitPerPrefix_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("prefixV4");
        QTest::addColumn<int>("prefixV6");
        QTest::addColumn<bool>("shared");

        QTest::newRow("IPv4 same /24") << "192.0.2.1" << "192.0.2.254" << 24 << 56 << true;
        QTest::newRow("IPv4 next /24") << "192.0.2.1" << "192.0.3.1" << 24 << 56 << false;
        QTest::newRow("IPv4 /32 set") << "192.0.2.1" << "192.0.2.2" << 32 << 56 << false;
        QTest::newRow("IPv4 /16 set") << "192.0.2.1" << "192.0.200.2" << 16 << 56 << true;
        // In the /20 rows, third octets 16 and 31 differ only in their low four bits, so they
        // share a prefix, while 32 sets the next bit up and starts a new one.
        QTest::newRow("IPv4 /20 set, same") << "192.0.16.1" << "192.0.31.1" << 20 << 56 << true;
        QTest::newRow("IPv4 /20 set, next") << "192.0.16.1" << "192.0.32.1" << 20 << 56 << false;
        QTest::newRow("IPv6 same /56") << "2001:db8:0:1::1" << "2001:db8:0:ff:1:2:3:4" << 24 << 56 << true;
        QTest::newRow("IPv6 next /56") << "2001:db8:0:ff::1" << "2001:db8:0:100::1" << 24 << 56 << false;
        QTest::newRow("IPv6 /64 set") << "2001:db8:0:1::1" << "2001:db8:0:2::1" << 24 << 64 << false;
        // An IPv4-mapped IPv6 source shares the bucket of the plain IPv4 address, but a plain IPv6
        // address is kept apart even when its low bits match.
        QTest::newRow("IPv4-mapped is IPv4") << "::ffff:192.0.2.1" << "192.0.2.9" << 24 << 56 << true;
        QTest::newRow("IPv6 holding IPv4 bits") << "::c000:201" << "192.0.2.1" << 24 << 56 << false;
    }

    void limitPerPrefix()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        ManualClock clock;
        ResponseRateLimiter::Config config;
        QFETCH(int, prefixV4);
        QFETCH(int, prefixV6);
        config.prefixV4 = prefixV4;
        config.prefixV6 = prefixV6;
        ResponseRateLimiter limiter(config, clock.function());

        // Counts how many of tries requests from one source the limiter lets through, all at one
        // instant, since the clock never moves in this test.
        const auto allowed = [&](const QString &source, int tries) {
            int count = 0;
            for (int i = 0; i < tries; ++i)
                count += limiter.allow(QHostAddress(source)) ? 1 : 0;
            return count;
        };
        // The first source gets the burst of 20 out of 50; the second then gets none if it shares
        // the bucket, and its own burst otherwise.
        QCOMPARE(allowed(first, 50), 20);
        QTEST(allowed(second, 50) == 0, "shared");
    }

    // The bucket refills at the rate, never beyond the burst.
    void limitRefills()
    {
        ManualClock clock;
        ResponseRateLimiter::Config config;
        config.rate = 5;
        config.burst = 20;
        ResponseRateLimiter limiter(config, clock.function());
        const QHostAddress source(QStringLiteral("198.51.100.7"));
        const auto allowed = [&](int tries) {
            int count = 0;
            for (int i = 0; i < tries; ++i)
                count += limiter.allow(source) ? 1 : 0;
            return count;
        };

        QCOMPARE(allowed(100), 20);
        clock.advanceMs(1000);
        // Rate 5 per second, burst 20: once the burst is spent, 1000 ms buys 5 tokens; 100 ms more
        // buys half a token, so none, and the next 100 ms completes it, so 1.
        QCOMPARE(allowed(100), 5);
        clock.advanceMs(100);
        QCOMPARE(allowed(10), 0);
        clock.advanceMs(100);
        QCOMPARE(allowed(10), 1);
        // A clock that goes back gives nothing away.
        clock.advanceMs(-5000);
        QCOMPARE(allowed(10), 0);
        clock.advanceMs(3600 * 1000);
        // An hour refills the bucket, but only up to the burst of 20.
        QCOMPARE(allowed(100), 20);

        // Rate 0 turns limiting off: every request passes and no prefix is tracked.
        config.rate = 0;
        ResponseRateLimiter unlimited(config, clock.function());
        for (int i = 0; i < 1000; ++i)
            QVERIFY(unlimited.allow(source));
        QCOMPARE(unlimited.trackedPrefixes(), 0);
    }

    // A spray of sources cannot grow the table past its bound, nor push a
    // flooding prefix out of it; idle buckets are forgotten.
    void limitTableBounded_data()
    {
        QTest::addColumn<int>("maxPrefixes");
        QTest::newRow("one shard") << 64;
        QTest::newRow("sharded") << 4096;
    }

    void limitTableBounded()
    {
        QFETCH(int, maxPrefixes);
        ManualClock clock;
        ResponseRateLimiter::Config config;
        // The bound on tracked prefixes; the rows cover a small table and a larger one.
        config.maxPrefixes = maxPrefixes;
        ResponseRateLimiter limiter(config, clock.function());
        const QHostAddress flooder(QStringLiteral("203.0.113.5"));

        int flooderAllowed = 0;
        int sprayAllowed = 0;
        for (quint32 i = 0; i < 100000; ++i) {
            // i << 8 puts each spray address 256 apart, so every spray request lands on a bucket
            // of its own; the total of 100000 allowed shows this.
            sprayAllowed += limiter.allow(QHostAddress(quint32(0x0a000000) + (i << 8))) ? 1 : 0;
            // The flooder tries every fourth round, 25000 tries in all.
            if (i % 4 == 0)
                flooderAllowed += limiter.allow(flooder) ? 1 : 0;
            if (i % 1000 == 0)
                QVERIFY(limiter.trackedPrefixes() <= maxPrefixes);
            // A little time passes, but less than a token's worth per request.
            if (i % 100 == 0)
                clock.advanceMs(1);
        }
        // Every spray request is allowed while the table stays bounded, so making room never costs
        // a newcomer its burst.
        QCOMPARE(sprayAllowed, 100000);
        // 20 at once, then 5 per second over the 1 s that went by.
        QVERIFY2(flooderAllowed >= 20 && flooderAllowed <= 25, qPrintable(QString::number(flooderAllowed)));
        QVERIFY(limiter.trackedPrefixes() <= maxPrefixes);

        // Once idle for as long as a refill takes, the flooder starts afresh
        // and the idle buckets beside it are gone.
        clock.advanceMs(4001);
        // 4001 ms is just over the 4 s that 20 tokens take at 5 per second.
        int afterIdle = 0;
        for (int i = 0; i < 30; ++i)
            afterIdle += limiter.allow(flooder) ? 1 : 0;
        QCOMPARE(afterIdle, 20);
        // Strictly below the bound shows that idle buckets were removed, not just capped.
        QVERIFY(limiter.trackedPrefixes() < maxPrefixes);
    }

    // An updater starting (versions, news and banner, tried again) is answered
    // every time while another source floods; the flooder gets its burst, then
    // the rate, and nothing more.
    void updaterAnsweredWhileAnotherSourceFloods()
    {
        ManualClock clock;
        UpdateServer server(m_settingsPath);
        // The manual clock stays put until the end, so nothing refills between batches and the
        // counts are exact.
        server.setClock(clock.function());
        server.setThreadCount(2);
        QVERIFY(server.start(QHostAddress(QHostAddress::LocalHost), 0, 0));
        // The flooder sends from a different loopback address than the updater; the updater is
        // answered while the flooder is limited, which shows their buckets are apart.
        Flooder flooder{server, QHostAddress(QStringLiteral("127.0.9.1"))};

        // 300 versions-port requests: the burst of 20 is answered and 280 are limited.
        QCOMPARE(flooder.send(server.versionPort(), QByteArray("*", 2), 300), 20);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Query q = queryVersions(server.versionPort());
            QVERIFY(q.ok);
            QCOMPARE(q.channels.at(0).first, QStringLiteral("12"));
            QCOMPARE(exchange(server.bannerPort(), QByteArray("\x01\x01", 2)),
                     QByteArray("http://127.0.0.1/banner.png,http://127.0.0.1/click"));
            // The query and the banner exchange above add three counted requests per attempt,
            // which the flooder must know to wait only for its own.
            flooder.expect(3);
            // The same source gets nothing on the banner port either: one bucket covers both
            // ports, and it is still empty.
            QCOMPARE(flooder.send(server.bannerPort(), QByteArray("\x01\x01", 2), 100), 0);
        }
        Banner banner(QStringLiteral("127.0.0.1"), server.bannerPort());
        QSignalSpy spy(&banner, &Banner::bannerFound);
        banner.run();
        QVERIFY(spy.wait(5000));
        // The Banner client's request is counted too.
        flooder.expect(1);

        clock.advanceMs(1000);
        // One second refills 5 tokens, so 5 of 100 are answered.
        QCOMPARE(flooder.send(server.versionPort(), QByteArray("3", 2), 100), 5);
        // Answered: 20 + 9 + 1 + 5 = 35. Limited: 280 + 300 + 95 = 675.
        QCOMPARE(server.answeredCount(), 20 + 3 * 3 + 1 + 5);
        QCOMPARE(server.limitedCount(), 280 + 3 * 100 + 95);
        QCOMPARE(server.malformedCount(), 0);
        QVERIFY(server.countersText().contains(QStringLiteral("answered 35, limited 675, malformed 0")));
    }

    // Both families at once, on the same ports.
    void servesIPv4AndIPv6()
    {
        UpdateServer server(m_settingsPath);
        QString error;
        // start takes a list of addresses and an error text; one version port and one banner port
        // then serve both families.
        if (!server.start({QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}, 0, 0,
                          &error)) {
            // On a host without an IPv6 loopback, binding "::1" fails; that skips the test rather
            // than failing it.
            if (error.contains(QStringLiteral("::1")))
                QSKIP("no IPv6 loopback here");
            QFAIL(qPrintable(error));
        }
        for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost),
                                            QHostAddress(QHostAddress::LocalHostIPv6)}) {
            QUdpSocket socket;
            QVERIFY(socket.bind(address, 0));
            QCOMPARE(socket.writeDatagram(QByteArray("3", 2), address, server.versionPort()), qint64(2));
            QVERIFY(socket.waitForReadyRead(5000));
            QCOMPARE(socket.receiveDatagram().data(), QByteArray("12#3.0.5,13#3.1 beta#2,"));
            QCOMPARE(socket.writeDatagram(QByteArray("\x01\x01", 2), address, server.bannerPort()), qint64(2));
            QVERIFY(socket.waitForReadyRead(5000));
            QCOMPARE(socket.receiveDatagram().data(), QByteArray("http://127.0.0.1/banner.png,http://127.0.0.1/click"));
        }
    }

    // Port sharing between the server's own threads must not let a second
    // server slip in beside the first.
    void portInUseRefusesToStart()
    {
        UpdateServer first(m_settingsPath);
        // Both ports are chosen by the system.
        QVERIFY(first.start(QHostAddress(QHostAddress::LocalHost), 0, 0));
        UpdateServer second(m_settingsPath);
        QString error;
        // Asking for the port the first server holds must fail, and the error must name that port.
        QVERIFY(!second.start(QHostAddress(QHostAddress::LocalHost), first.versionPort(), 0, &error));
        QVERIFY2(error.contains(QString::number(first.versionPort())), qPrintable(error));
        // The first server still answers afterwards.
        QCOMPARE(exchange(first.versionPort(), QByteArray("3", 2)), QByteArray("12#3.0.5,13#3.1 beta#2,"));
    }

    void missingSettingsFileRefusesToStart()
    {
        UpdateServer server(m_dirs->tempDir() + QStringLiteral("/none.ini"));
        QString error;
        // A settings file that does not exist stops start, and the error names the file.
        QVERIFY(!server.start(QHostAddress(QHostAddress::LocalHost), 0, 0, &error));
        QVERIFY(error.contains(QStringLiteral("none.ini")));
    }

    // Anything but the exact requests gets no answer, and the service goes on.
    void garbageIgnored_data()
    {
        QTest::addColumn<bool>("bannerService");
        QTest::addColumn<QByteArray>("datagram");

        // Each port accepts only its own request at its exact length; the other port's request,
        // trailing bytes or a near-maximal datagram get no answer.
        QTest::newRow("versions: empty") << false << QByteArray();
        QTest::newRow("versions: zero byte") << false << QByteArray("\0", 1);
        QTest::newRow("versions: 3 with more") << false << QByteArray("3\0\0", 3);
        QTest::newRow("versions: 33") << false << QByteArray("33");
        QTest::newRow("versions: banner request") << false << QByteArray("\x01\x01", 2);
        QTest::newRow("versions: 3 then 60000 bytes") << false << QByteArray("3\0", 2) + QByteArray(60000, 'x');
        QTest::newRow("banner: versions request") << true << QByteArray("3\0", 2);
        QTest::newRow("banner: 01 02") << true << QByteArray("\x01\x02", 2);
        QTest::newRow("banner: 01 01 00") << true << QByteArray("\x01\x01\x00", 3);
        QTest::newRow("banner: 01 01 then 65000 bytes") << true << QByteArray("\x01\x01", 2) + QByteArray(65000, '\1');
        QTest::newRow("banner: random 1 KB") << true << QByteArray(1024, '\xa5');
    }

    void garbageIgnored()
    {
        QFETCH(bool, bannerService);
        QFETCH(QByteArray, datagram);
        ServerThread server(m_settingsPath);
        QVERIFY(server.startServer());
        const quint16 port = bannerService ? server.bannerPort() : server.versionPort();

        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
        // The garbage goes first, then a valid request from the same socket.
        QVERIFY(client.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), port) == datagram.size());
        const QByteArray valid = bannerService ? QByteArray("\x01\x01", 2) : QByteArray("3", 2);
        QVERIFY(client.writeDatagram(valid, QHostAddress(QHostAddress::LocalHost), port) == valid.size());

        // The first answer to arrive belongs to the valid request.
        QVERIFY(client.waitForReadyRead(5000));
        QByteArray answer(int(client.pendingDatagramSize()), '\0');
        client.readDatagram(answer.data(), answer.size());
        QCOMPARE(answer, bannerService ? QByteArray("http://127.0.0.1/banner.png,http://127.0.0.1/click")
                                       : QByteArray("12#3.0.5,13#3.1 beta#2,"));
        // The counters change on the server's side, possibly after the answer is sent, so they are
        // polled.
        QTRY_COMPARE_WITH_TIMEOUT(server.ignored(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(server.answered(), 1, 5000);
        // The garbage counts as both ignored and malformed; noBannerConfiguredStaysSilent shows an
        // ignored request that is not malformed.
        QCOMPARE(server.malformed(), 1);
        QCOMPARE(server.limited(), 0);
        // Nothing came back for the garbage.
        QVERIFY(!client.hasPendingDatagrams());
    }

    void noBannerConfiguredStaysSilent()
    {
        QVERIFY(writeInPlace(m_settingsPath, "[versions]\nstable=1\n"));
        ServerThread server(m_settingsPath);
        QVERIFY(server.startServer());
        // With no banner configured, the banner request gets no answer within 300 ms.
        QVERIFY(exchange(server.bannerPort(), QByteArray("\x01\x01", 2), 300).isNull());
        // Answered with the single zero byte that settings_data gives as the news reply when no
        // text is set.
        QCOMPARE(exchange(server.versionPort(), QByteArray("*", 2)), QByteArray("\0", 1));
        // A valid request with nothing to say is not malformed.
        QCOMPARE(server.ignored(), 1);
        QCOMPARE(server.malformed(), 0);
    }

    // The program as publishers run it: options, start-up line, answers.
    void program()
    {
        // Path of the built program taken from the environment; the test is skipped when it is not
        // there.
        const QString program = qEnvironmentVariable("CORVANE_BUILD_DIR")
            + QStringLiteral("/tools/update-server/corvane-update-server");
        if (!QFile::exists(program))
            QSKIP("corvane-update-server is not built");

        // Each set must make the program exit with code 2: unparsable addresses, a fractional
        // burst, a negative rate, a prefix over 32 and a non-numeric thread count.
        const QList<QStringList> badOptions = {
            {QStringLiteral("--bind"), QStringLiteral("nonsense")},
            {QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--bind"), QStringLiteral("::x")},
            {QStringLiteral("--burst"), QStringLiteral("0.5")},
            {QStringLiteral("--rate=-1")},
            {QStringLiteral("--limit-ipv4-prefix"), QStringLiteral("33")},
            {QStringLiteral("--threads"), QStringLiteral("two")},
        };
        for (const QStringList &options : badOptions) {
            QProcess bad;
            bad.start(program, options + QStringList{m_settingsPath});
            QVERIFY(bad.waitForFinished(10000));
            QVERIFY2(bad.exitCode() == 2, qPrintable(options.join(QLatin1Char(' '))));
        }

        QProcess missing;
        // Valid options with a missing settings file give exit code 1.
        missing.start(program, {QStringLiteral("--version-port"), QStringLiteral("0"),
                                QStringLiteral("--banner-port"), QStringLiteral("0"),
                                m_dirs->tempDir() + QStringLiteral("/none.ini")});
        QVERIFY(missing.waitForFinished(10000));
        QCOMPARE(missing.exitCode(), 1);

        QProcess server;
        server.start(program, {QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--version-port"), QStringLiteral("0"),
                               QStringLiteral("--banner-port"), QStringLiteral("0"), m_settingsPath});
        QVERIFY(server.waitForStarted(10000));
        // With ports 0, the actual ports are only known from the start-up line on stderr.
        const QRegularExpression listening(QStringLiteral("port (\\d+), banner on port (\\d+)"));
        QRegularExpressionMatch match;
        QByteArray log;
        // The comma expression appends new stderr output on each retry and matches against
        // everything gathered so far.
        QTRY_VERIFY_WITH_TIMEOUT((log += server.readAllStandardError(),
                                  match = listening.match(QString::fromLocal8Bit(log)), match.hasMatch()),
                                 10000);
        const quint16 versionPort = quint16(match.captured(1).toUInt());
        const quint16 bannerPort = quint16(match.captured(2).toUInt());

        const Query q = queryVersions(versionPort);
        QVERIFY(q.ok);
        QCOMPARE(q.channels.at(1).first, QStringLiteral("13"));
        QCOMPARE(exchange(bannerPort, QByteArray("\x01\x01", 2)),
                 QByteArray("http://127.0.0.1/banner.png,http://127.0.0.1/click"));
        // A 1-byte request the server does not accept, counted as malformed in the totals below;
        // the short wait only lets it arrive.
        exchange(versionPort, QByteArray("?"), 100);

        // The counters on demand, and once more on the way out.
        const QString counters = QStringLiteral("answered 3, limited 0, malformed 1");
        // SIGUSR1 makes the program print its counters; "answered 3" covers the query and the
        // banner exchange above.
        QVERIFY(::kill(pid_t(server.processId()), SIGUSR1) == 0);
        QTRY_VERIFY_WITH_TIMEOUT((log += server.readAllStandardError(), log.contains(counters.toUtf8())), 10000);
        // Printed exactly once so far.
        QCOMPARE(log.count(counters.toUtf8()), 1);
        // On Unix, terminate sends SIGTERM; the program must exit normally with code 0 and print
        // the counters again, giving two copies.
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
        log += server.readAllStandardError();
        QCOMPARE(log.count(counters.toUtf8()), 2);
    }

private:
    QScopedPointer<TestDirs> m_dirs;
    QString m_settingsPath;
};

CORVANE_TEST_GUILESS_MAIN(tst_UpdateServer)
#include "tst_updateserver.moc"

/*
 * Tests the single-instance mechanism against real local sockets. It covers the server name
 * derived from the executable path and home directory, the private directory that holds the
 * socket, the hand-over of a message from a second start to the first, and recovery from silent
 * clients and leftover socket files. For each test, init clears XDG_RUNTIME_DIR and creates fresh
 * TestDirs, and cleanup restores the variable. Constructing a SingleInstanceChecker starts a
 * listener. The static checkExistingInstance plays the second start, and the listener reports each
 * message through otherInstanceActivate.
 */
#include "singleinstancechecker.h"
#include "testdirs.h"
#include "testmain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

class tst_SingleInstanceChecker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void serverName_data();
    void serverName();
    void serverNameKnownChecksum();
    void socketDirectory_data();
    void socketDirectory();
    void secondStartReachesTheFirst();
    void messageEndsAtZeroByte();
    void newConnectionReplacesSilentOne();
    void noListener();
    void staleSocketFileIsReplaced();

private:
    std::unique_ptr<TestDirs> m_dirs;
    // Tells an unset XDG_RUNTIME_DIR apart from one set to an empty value, which m_runtimeDir
    // alone cannot, so cleanup can unset the variable instead of setting it empty.
    bool m_hadRuntimeDir = false;
    QByteArray m_runtimeDir;
};

void tst_SingleInstanceChecker::init()
{
    // Local socket files live in the temporary directory, which TestDirs makes private;
    // the session's own runtime directory is left alone.
    m_hadRuntimeDir = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    m_runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    // Cleared before TestDirs is made, so socketDirectory uses the per-user fallback under the
    // temporary path unless a test sets the variable itself.
    qunsetenv("XDG_RUNTIME_DIR");
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
}

void tst_SingleInstanceChecker::cleanup()
{
    m_dirs.reset();
    if (m_hadRuntimeDir)
        qputenv("XDG_RUNTIME_DIR", m_runtimeDir);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

// Each row gives two executable/home pairs and whether they must map to one name. Case is ignored
// in the executable path but not in the home path, and '/' and ':' are removed, so
// "/opt/a:b/update" with "/home/ann" and "/optab/update" with "/home:ann" both reduce to the same
// characters.
void tst_SingleInstanceChecker::serverName_data()
{
    QTest::addColumn<QString>("exeA");
    QTest::addColumn<QString>("homeA");
    QTest::addColumn<QString>("exeB");
    QTest::addColumn<QString>("homeB");
    QTest::addColumn<bool>("same");

    QTest::newRow("executable paths differing in case")
        << "/opt/Corvane 3/update" << "/home/ann" << "/OPT/corvane 3/UPDATE" << "/home/ann" << true;
    QTest::newRow("different users") << "/opt/corvane/update" << "/home/ann" << "/opt/corvane/update" << "/home/bob"
                                     << false;
    QTest::newRow("homes differing only in case") << "/opt/corvane/update" << "/home/ann"
                                                  << "/opt/corvane/update" << "/home/Ann" << false;
    QTest::newRow("different installations") << "/opt/corvane/update" << "/home/ann"
                                             << "/opt/corvane2/update" << "/home/ann" << false;
    QTest::newRow("slashes and colons are dropped") << "/opt/a:b/update" << "/home/ann"
                                                    << "/optab/update" << "/home:ann" << true;
}

void tst_SingleInstanceChecker::serverName()
{
    QFETCH(QString, exeA);
    QFETCH(QString, homeA);
    QFETCH(QString, exeB);
    QFETCH(QString, homeB);

    const QString a = SingleInstanceChecker::localServerNameFor(exeA, homeA);
    const QString b = SingleInstanceChecker::localServerNameFor(exeB, homeB);
    // The prefix is fixed and is followed by one to four lowercase hex digits, the printed 16-bit
    // checksum.
    QVERIFY(QRegularExpression("^CV3ClientUpdate[0-9a-f]{1,4}$").match(a).hasMatch());
    QTEST(a == b, "same");
}

void tst_SingleInstanceChecker::serverNameKnownChecksum()
{
    // CRC-16 of ISO 3309 (X.25) over "123456789" is 0x906e.
    QCOMPARE(SingleInstanceChecker::localServerNameFor("/1234", "/56:789"), QString("CV3ClientUpdate906e"));
    // getLocalServerName is a full path: the socket directory, a slash, and the name derived from
    // this test binary's path and the user's home directory.
    QCOMPARE(SingleInstanceChecker::getLocalServerName(),
             SingleInstanceChecker::socketDirectory() + "/"
                 + SingleInstanceChecker::localServerNameFor(QCoreApplication::applicationFilePath(), QDir::homePath()));
}

// Where the socket lives: never in the shared temporary directory itself.
void tst_SingleInstanceChecker::socketDirectory_data()
{
    QTest::addColumn<QString>("runtimeDir"); // relative to the temporary directory; "-" for unset
    QTest::addColumn<int>("runtimeMode");
    QTest::addColumn<QString>("prepared"); // what already lies at "corvane-<uid>": "", "dir0755", "link"
    QTest::addColumn<QString>("expected"); // "runtime", "fallback" or "" for none

    QTest::newRow("private runtime directory") << "run" << 0700 << "" << "runtime";
    QTest::newRow("no runtime directory: own directory made") << "-" << 0 << "" << "fallback";
    // Mode 0755 lets others enter the runtime directory, so the fallback is chosen even though the
    // variable is set.
    QTest::newRow("runtime directory open to others: not used") << "run" << 0755 << "" << "fallback";
    QTest::newRow("runtime directory missing") << "missing" << 0 << "" << "fallback";
    // An existing fallback directory with mode 0755 is kept but must come out as 0700, as the
    // lstat check below requires.
    QTest::newRow("own directory too open: narrowed") << "-" << 0 << "dir0755" << "fallback";
    // A symbolic link at the fallback name gives an empty result, not the link's target.
    QTest::newRow("own directory name taken by a link: no socket") << "-" << 0 << "link" << "";
}

void tst_SingleInstanceChecker::socketDirectory()
{
    QFETCH(QString, runtimeDir);
    QFETCH(int, runtimeMode);
    QFETCH(QString, prepared);
    QFETCH(QString, expected);

    const QString temp = QDir::tempPath();
    const QString runtime = temp + "/" + runtimeDir;
    if (runtimeDir != "-") {
        if (runtimeDir != "missing") {
            QVERIFY(QDir().mkdir(runtime));
            QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), mode_t(runtimeMode)), 0);
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    // The fallback name carries the effective uid, so users sharing the temporary directory get
    // separate directories.
    const QString own = temp + "/corvane-" + QString::number(::geteuid());
    if (prepared == "dir0755") {
        QVERIFY(QDir().mkdir(own));
        QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0755), 0);
    } else if (prepared == "link") {
        QVERIFY(QDir().mkdir(temp + "/elsewhere"));
        QVERIFY(QFile::link(temp + "/elsewhere", own));
    }

    const QString dir = SingleInstanceChecker::socketDirectory();
    if (expected == "runtime")
        QCOMPARE(dir, runtime);
    else if (expected == "fallback")
        QCOMPARE(dir, own);
    else
        QCOMPARE(dir, QString());
    if (!dir.isEmpty()) {
        struct stat st;
        // lstat does not follow links, so a link posing as the directory fails S_ISDIR; every
        // accepted directory must end with exactly 0700.
        QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(int(st.st_mode & 0777), 0700);
    } else {
        // Without a private place there is neither a listener nor a hand-over.
        SingleInstanceChecker listener;
        // The listener object exists, yet without a socket directory the second start finds nobody
        // and returns false; the empty target below shows nothing was created through the link.
        QVERIFY(!SingleInstanceChecker::checkExistingInstance("#"));
        QCOMPARE(QDir(temp + "/elsewhere").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
}

void tst_SingleInstanceChecker::secondStartReachesTheFirst()
{
    SingleInstanceChecker listener;
    QSignalSpy activated(&listener, &SingleInstanceChecker::otherInstanceActivate);

    // True once the message was handed over; the signal comes later, from the event loop that wait
    // runs.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QVERIFY(activated.wait(5000));
    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).toString(), QString("#"));

    // The listener serves later starts as well.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 2, 5000);
}

void tst_SingleInstanceChecker::messageEndsAtZeroByte()
{
    SingleInstanceChecker listener;
    QSignalSpy activated(&listener, &SingleInstanceChecker::otherInstanceActivate);

    QLocalSocket client;
    client.connectToServer(SingleInstanceChecker::getLocalServerName());
    QVERIFY(client.waitForConnected(5000));
    // Five bytes with a zero in the middle, written directly to control exactly what the listener
    // receives.
    client.write(QByteArray("ab\0cd", 5));
    QVERIFY(client.waitForBytesWritten(5000));

    QVERIFY(activated.wait(5000));
    QCOMPARE(activated.at(0).at(0).toString(), QString("ab"));
    // The listener closes the connection once it has the message.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 5000);
}

void tst_SingleInstanceChecker::newConnectionReplacesSilentOne()
{
    SingleInstanceChecker listener;
    QSignalSpy activated(&listener, &SingleInstanceChecker::otherInstanceActivate);

    QLocalSocket silent;
    silent.connectToServer(SingleInstanceChecker::getLocalServerName());
    QVERIFY(silent.waitForConnected(5000));
    // Accepted but sending nothing: awaited, no signal, still open.
    QTRY_VERIFY_WITH_TIMEOUT(!listener.findChildren<QLocalSocket *>().isEmpty(), 5000);
    QCOMPARE(silent.state(), QLocalSocket::ConnectedState);
    QCOMPARE(activated.count(), 0);

    QLocalSocket second;
    second.connectToServer(SingleInstanceChecker::getLocalServerName());
    QVERIFY(second.waitForConnected(5000));
    // The silent connection is dropped; whatever it sends later is never seen.
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QLocalSocket::UnconnectedState, 5000);
    // Sent only after the silent client was dropped, so the one signal can come only from this
    // client.
    second.write("x");
    QVERIFY(activated.wait(5000));
    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).toString(), QString("x"));
}

void tst_SingleInstanceChecker::noListener()
{
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!SingleInstanceChecker::checkExistingInstance("#"));
    // With no listener the call must fail fast; 2500 ms is the ceiling allowed.
    QVERIFY(timer.elapsed() < 2500);
}

void tst_SingleInstanceChecker::staleSocketFileIsReplaced()
{
    // What a copy that was killed leaves behind: a bound socket file nobody listens on.
    const QByteArray path = QFile::encodeName(SingleInstanceChecker::getLocalServerName());
    // Binds a socket at the server path and closes it without listening, leaving a socket file
    // that accepts no connections.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero that memset already put into sun_path.
    QVERIFY(size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));

    // This listener can only be reached if it removed or took over the leftover file at its path.
    SingleInstanceChecker listener;
    QSignalSpy activated(&listener, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QVERIFY(activated.wait(5000));
    QCOMPARE(activated.at(0).at(0).toString(), QString("#"));
}

CORVANE_TEST_MAIN(tst_SingleInstanceChecker)
#include "tst_singleinstancechecker.moc"

/*
 * Tests the check that passes a file when its MD5 equals the given hex sum or, when no sum is
 * given, when its .sig file beside it verifies against the fixture's signing key. init() makes a
 * fresh temporary directory for each row, and prepare() writes that row's files into it. check()
 * runs every row once through CheckSigFunc::run() directly and twice as a
 * CheckSignatureTaskSpecification, comparing the ordered log that a Recorder builds from the
 * task's signals. Further tests cover hashing across chunk boundaries, digests handed over in
 * advance, files a release build publishes, many tasks on the thread pool at once, and results
 * that arrive after the task was stopped or reset.
 */
#include "checksignaturetaskspecification.h"
#include "releasefixture.h"
#include "releasekey.h"
#include "testmain.h"
#include "tomcryptutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

namespace {

// The expected sum for the 'empty' setup, whose row passes; for every other file in these tests it
// serves as a sum that does not match.
const QString EmptyMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

QString md5Of(const QByteArray &data)
{
    // Lower-case hex as QByteArray::toHex() yields it; check() derives the upper-case form from
    // this to show that case does not matter.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool write(const QString &path, const QByteArray &content)
{
    // Returns false when the file could not be written; callers that depend on the file wrap the
    // call in QVERIFY.
    return ReleaseFixture::writeFile(path, content);
}

// Records everything a check task says, in order, as one log.
class Recorder : public QObject
{
public:
    // Each connection adds one line with a prefix naming the signal, so a test compares a whole
    // sequence at once. The checkDone lambda also records whether the emitted sender is this task
    // and the task's state at that moment.
    explicit Recorder(CheckSignatureTaskSpecification *task)
    {
        connect(task, &TaskSpecification::message, this, [this](const QString &m) { log << "message: " + m; });
        connect(task, &TaskSpecification::error, this, [this](const QString &e) { log << "error: " + e; });
        connect(task, &CheckSignatureTaskSpecification::checkDone, this,
                [this, task](bool pass, CheckSignatureTaskSpecification *sender) {
                    log << QStringLiteral("checkDone(%1)").arg(pass ? "true" : "false");
                    senderMatches = sender == task;
                    stateAtCheckDone = task->state();
                });
        connect(task, &TaskSpecification::finished, this, [this] { log << "finished"; });
        connect(task, &TaskSpecification::canceled, this, [this] { log << "canceled"; });
    }
    // True once either end signal has arrived; tests poll it with QTRY_VERIFY because the verdict
    // reaches the task through the event loop.
    bool ended() const { return log.contains("finished") || log.contains("canceled"); }

    QStringList log;
    // Stays false if checkDone never fires, so a missing verdict also fails check().
    bool senderMatches = false;
    // Left at TaskIdle if checkDone never fires; check() expects TaskRunning here.
    TaskSpecification::TaskState stateAtCheckDone = TaskSpecification::TaskIdle;
};

} // namespace

class tst_CheckSignature : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void check_data();
    void check();
    void md5StreamsAcrossChunks_data();
    void md5StreamsAcrossChunks();
    void releaseFixtureProductIniPasses();
    void computedDigests_data();
    void computedDigests();
    void severalChecksAtOnce();
    void lateResultIgnored_data();
    void lateResultIgnored();
    void resetInsideCheckDone();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Prepares the row's files; returns the path under check.
    QString prepare(const QString &setup);

    // Recreated by init() before each test function and data row, so files from one row never
    // reach the next.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_CheckSignature::initTestCase()
{
    // Called once before the first test function, ahead of every signing and verifying the tests
    // do.
    crypt_init();
}

void tst_CheckSignature::init()
{
    // A failed QVERIFY here aborts only the current row.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_CheckSignature::cleanup()
{
    // Task checks run on the global pool; waiting here keeps a check from outliving the row and
    // reading from a directory that is about to be deleted.
    QThreadPool::globalInstance()->waitForDone();
    m_dir.reset();
}

// The setups are tried in order. Those that need no content return first; then the plain file is
// written, then a valid signature is added, and the remaining setups spoil either the file or its
// .sig. An empty return tells check() to skip the row.
QString tst_CheckSignature::prepare(const QString &setup)
{
    const QString file = path("sub/product.ini");
    // The same bytes are signed below, so every signature variant refers to exactly this content.
    const QByteArray content("[client]\nupdate=0123456789abcdef0123456789abcdef::4\n");
    // Nothing is written; in a fresh directory even the sub directory is absent.
    if (setup == "missing")
        return file;
    if (setup == "empty") {
        write(file, QByteArray(""));
        return file;
    }
    if (setup == "empty signed") {
        ReleaseFixture::writeSigned(file, QByteArray(""));
        return file;
    }
    if (setup == "short read") {
        // A kernel file announces 4096 bytes and yields only a few.
        const QString sysFile = QStringLiteral("/sys/kernel/uevent_seqnum");
        // An empty return makes check() skip the row on systems where this file is absent or
        // reports no more than 64 bytes.
        return QFileInfo(sysFile).size() > 64 ? sysFile : QString();
    }
    // Up to here no .sig exists, which is what the 'plain' setup relies on.
    write(file, content);
    if (setup == "plain")
        return file;
    // Rewrites the file with a valid .sig; each setup below then damages one of the two files.
    ReleaseFixture::writeSigned(file, content);
    if (setup == "signed")
        return file;
    if (setup == "signed, then altered")
        write(file, content + "extra=1\n");
    else if (setup == "sig 127 bytes")
        write(file + ".sig", QByteArray(127, '\x11'));
    else if (setup == "sig 129 bytes") {
        // A valid signature with one extra byte, so only its length is wrong.
        QByteArray sig = ReleaseFixture::signingKey().sign(content);
        write(file + ".sig", sig + "x");
    } else if (setup == "sig empty")
        write(file + ".sig", QByteArray(""));
    else if (setup == "sig from another key")
        write(file + ".sig", ReleaseKey::generate().sign(content));
    else if (setup == "sig bytes flipped") {
        QByteArray sig = ReleaseFixture::signingKey().sign(content);
        // Flips a single bit in one byte of a valid signature, keeping its length.
        sig[10] = char(sig[10] ^ 0x40);
        write(file + ".sig", sig);
    } else if (setup == "sig is a directory") {
        // A directory takes the .sig's place: it exists but cannot be read as a file, and the row
        // expects the same message as for a missing .sig.
        QFile::remove(file + ".sig");
        QDir().mkpath(file + ".sig");
    } else if (setup == "sig missing")
        QFile::remove(file + ".sig");
    return file;
}

// Rows with a non-empty md5 test the sum; rows with an empty md5 test the signature.
// workerMessages holds only the lines CheckSigFunc emits itself, because check() adds the task's
// own failure line.
void tst_CheckSignature::check_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("md5");         // "$MD5" is the content's sum; "$UPPER" in capitals
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QStringList>("workerMessages");  // "$F" is the file under check

    const QStringList none;
    const QStringList cannotOpen{"Could not open file $F for reading"};
    const QStringList cannotOpenSig{"Could not open file $F.sig for reading"};

    QTest::newRow("md5 matches") << "plain" << "$MD5" << true << none;
    QTest::newRow("md5 in capitals") << "plain" << "$UPPER" << true << none;
    // Blanks are not trimmed: the sum must match exactly.
    QTest::newRow("md5 with blanks around") << "plain" << " $MD5 " << false << none;
    QTest::newRow("md5 differs") << "plain" << EmptyMd5 << false << none;
    // This becomes the correct sum followed by '-1', so a sum that merely begins with the right
    // digits must fail.
    QTest::newRow("md5 truncated") << "plain" << "$MD5-1" << false << none;
    QTest::newRow("empty file, md5 of no bytes") << "empty" << EmptyMd5 << true << none;
    QTest::newRow("md5, file missing") << "missing" << "$MD5" << false << cannotOpen;
    QTest::newRow("md5, short read") << "short read" << EmptyMd5 << false
                                     << QStringList{"could not read file $F correctly"};
    // A given sum takes precedence: the file has a valid .sig, yet the wrong sum fails the row,
    // and no .sig message appears.
    QTest::newRow("md5 given, signature ignored") << "signed" << EmptyMd5 << false << none;

    QTest::newRow("signature valid") << "signed" << "" << true << none;
    QTest::newRow("empty file signed") << "empty signed" << "" << true << none;
    QTest::newRow("signature, file missing") << "missing" << "" << false << cannotOpen;
    QTest::newRow("signature missing") << "sig missing" << "" << false << cannotOpenSig;
    // Without a sum a .sig is required; a plain file fails because its .sig cannot be opened.
    QTest::newRow("no signature for an md5-less check") << "plain" << "" << false << cannotOpenSig;
    QTest::newRow("signature unreadable") << "sig is a directory" << "" << false << cannotOpenSig;
    // The .sig was made for the original content, and then a line was appended to the file.
    QTest::newRow("signature of other content") << "signed, then altered" << "" << false << none;
    QTest::newRow("signature 127 bytes") << "sig 127 bytes" << "" << false << none;
    QTest::newRow("signature 129 bytes") << "sig 129 bytes" << "" << false << none;
    QTest::newRow("signature empty") << "sig empty" << "" << false << none;
    QTest::newRow("signature from another key") << "sig from another key" << "" << false << none;
    QTest::newRow("signature altered") << "sig bytes flipped" << "" << false << none;
}

// Runs each case twice: as the list compilation does (run() on the stack) and
// as a task, whose log must hold the worker's lines, the failure line, the
// verdict and then the end, in that order.
void tst_CheckSignature::check()
{
    QFETCH(QString, setup);
    QFETCH(QString, md5);
    QFETCH(bool, pass);
    QFETCH(QStringList, workerMessages);

    const QString file = prepare(setup);
    if (file.isEmpty())
        QSKIP("no kernel file that reads short on this system");
    QFile f(file);
    // For the 'missing' setup this substitutes the sum of no bytes, and the row still fails
    // because the file cannot be opened.
    const QByteArray content = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    // Rows with a fixed sum contain neither placeholder and are left unchanged.
    md5.replace("$MD5", md5Of(content)).replace("$UPPER", md5Of(content).toUpper());
    for (QString &m : workerMessages)
        m.replace("$F", file);

    {
        // Block scope: func and its connection are gone before the task runs.
        CheckSigFunc func(file, md5);
        QStringList direct;
        // With func as the context object, lines that run() emits in this thread are collected
        // before it returns.
        connect(&func, &ASyncFunc::message, &func, [&direct](const QString &m) { direct << m; });
        QCOMPARE(func.run(), pass);
        QCOMPARE(direct, workerMessages);
    }

    // The task runs once without cancelOnFailure and once with it; the flag only decides whether a
    // failure ends as canceled or as finished.
    for (bool cancelOnFailure : {false, true}) {
        CheckSignatureTaskSpecification task(file, md5, cancelOnFailure, nullptr, 0.2);
        Recorder recorder(&task);
        task.execute();
        // execute() returns at once with the task still running; the verdict arrives later through
        // the event loop.
        QCOMPARE(task.state(), TaskSpecification::TaskRunning);
        // QTRY keeps the event loop running while it polls, which is what delivers the result; the
        // limit is 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 10000);

        QStringList expected;
        for (const QString &m : workerMessages)
            expected << "message: " + m;
        // On failure the task adds one message of its own, after all of the worker's lines.
        if (!pass)
            expected << "message: Signature check failed for " + file;
        expected << QStringLiteral("checkDone(%1)").arg(pass ? "true" : "false");
        // Only a failed check with cancelOnFailure set ends as canceled; a passing check finishes
        // in both iterations.
        const bool cancels = !pass && cancelOnFailure;
        expected << (cancels ? "canceled" : "finished");
        QCOMPARE(recorder.log, expected);
        QVERIFY(recorder.senderMatches);
        // checkDone must be emitted while the task is still running, before it changes to its end
        // state.
        QCOMPARE(recorder.stateAtCheckDone, TaskSpecification::TaskRunning);
        QCOMPARE(task.state(), cancels ? TaskSpecification::TaskErrorCanceled : TaskSpecification::TaskFinished);
    }
}

void tst_CheckSignature::md5StreamsAcrossChunks_data()
{
    QTest::addColumn<qint64>("size");
    // The sizes sit around the chunk boundary (one below, exactly one chunk, one above) plus
    // several chunks with a remainder, so the last read falls in each possible way.
    const qint64 chunk = CheckSigFunc::MD5ChunkSize;
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("chunk - 1") << chunk - 1;
    QTest::newRow("chunk") << chunk;
    QTest::newRow("chunk + 1") << chunk + 1;
    QTest::newRow("three chunks and some") << 3 * chunk + 12345;
}

void tst_CheckSignature::md5StreamsAcrossChunks()
{
    QFETCH(qint64, size);
    QByteArray content(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[int(i)] = char((i * 131 + i / 977) & 0xff);
    const QString file = path("big.bin");
    QVERIFY(write(file, content));
    // A temporary check run at once; it passes only if the sum computed while reading in chunks
    // equals the one computed in memory.
    QVERIFY(CheckSigFunc(file, md5Of(content)).run());
    // A change in the last byte must show: the whole file is hashed.
    content[int(size - 1)] = char(content[int(size - 1)] ^ 1);
    QVERIFY(!CheckSigFunc(file, md5Of(content)).run());
}

// Digests handed over by the file's writer decide without reading the file (here there
// is none); they are used only when they cover every sum expected.
void tst_CheckSignature::computedDigests_data()
{
    QTest::addColumn<QByteArray>("md5");
    QTest::addColumn<QByteArray>("sha256");
    QTest::addColumn<QString>("expectedSha256");
    QTest::addColumn<bool>("pass");

    // md5 and sha are raw digest bytes, while the expected sums passed to CheckSigFunc are hex
    // strings.
    const QByteArray content = "written by the transfer";
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    const QByteArray sha = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    const QString shaHex = QString::fromLatin1(sha.toHex());
    const QByteArray otherSha = QCryptographicHash::hash("other", QCryptographicHash::Sha256);
    QTest::newRow("MD5 matches") << md5 << QByteArray() << QString() << true;
    QTest::newRow("MD5 differs") << QCryptographicHash::hash("other", QCryptographicHash::Md5) << QByteArray()
                                 << QString() << false;
    QTest::newRow("both match") << md5 << sha << shaHex << true;
    QTest::newRow("SHA-256 differs") << md5 << otherSha << shaHex << false;
    // Without a SHA-256 digest the file itself must be read: it is missing, so the check fails.
    QTest::newRow("SHA-256 expected, none computed") << md5 << QByteArray() << shaHex << false;
}

void tst_CheckSignature::computedDigests()
{
    QFETCH(QByteArray, md5);
    QFETCH(QByteArray, sha256);
    QFETCH(QString, expectedSha256);
    QFETCH(bool, pass);

    // The file never exists, so any pass must come from the handed-over digests alone; rows with
    // an empty expectedSha256 expect only the MD5.
    CheckSigFunc check(path("missing.bin"), md5Of("written by the transfer"), expectedSha256);
    check.setComputedDigests(md5, sha256);
    QCOMPARE(check.run(), pass);
}

// What the release tool publishes passes the updater's own checks.
void tst_CheckSignature::releaseFixtureProductIniPasses()
{
    ReleaseFixture::Options options;
    // Files matching this pattern are packed by the fixture; the 3 below is passed through as
    // given.
    options.pack = {"*.so"};
    const auto release =
        ReleaseFixture::build(path("mirror"), 3, {{"update", "u"}, {"lib/a.so", QByteArray(5000, 'a')}}, options);
    QVERIFY2(release.ok, qPrintable(release.error));
    // With an empty sum the product ini is checked against its .sig.
    QVERIFY(CheckSigFunc(release.productIniPath, QString()).run());
    // Each listed entry's file, under the version's client directory, is then checked with the
    // entry's first field as its MD5.
    for (const ProductIni::Entry &e : release.ini.entries())
        QVERIFY(CheckSigFunc(release.versionDir + "/client/" + e.key, e.fields().at(0)).run());
}

// Checks share only the built-in key and the registrations; run many at once.
void tst_CheckSignature::severalChecksAtOnce()
{
    struct Case
    {
        QString file;
        QString md5;
        bool pass;
    };
    QList<Case> cases;
    // Twelve files of different sizes. Odd i are signed, and those divisible by 3 (3 and 9) are
    // altered afterwards, so they fail. Even i are checked by sum, and those divisible by 4 (0, 4
    // and 8) get EmptyMd5, so they fail.
    for (int i = 0; i < 12; ++i) {
        const QByteArray content = QByteArray::number(i).repeated(1000 + i);
        const QString file = path(QStringLiteral("f%1").arg(i));
        if (i % 2) {
            QVERIFY(ReleaseFixture::writeSigned(file, content));
            if (i % 3 == 0)
                QVERIFY(write(file, content + "!"));
            cases.append({file, QString(), i % 3 != 0});
        } else {
            QVERIFY(write(file, content));
            cases.append({file, i % 4 ? md5Of(content) : EmptyMd5, i % 4 != 0});
        }
    }
    QList<CheckSignatureTaskSpecification *> tasks;
    // A pass adds 1 and a failure adds 100, so a task that reports twice shows as 2, 101 or 200
    // instead of the single value expected.
    QMap<CheckSignatureTaskSpecification *, int> verdicts;
    QObject owner;
    for (const Case &c : cases) {
        // Every task is owned by owner, which deletes them when the test returns; cancelOnFailure
        // is off, and the last argument is 1/12 for each task.
        auto *task = new CheckSignatureTaskSpecification(c.file, c.md5, false, &owner, 1.0 / cases.size());
        connect(task, &CheckSignatureTaskSpecification::checkDone, this,
                [&verdicts](bool pass, CheckSignatureTaskSpecification *t) { verdicts[t] += pass ? 1 : 100; });
        tasks.append(task);
    }
    for (auto *t : tasks)
        t->execute();
    // Waits until every task has reported at least once; the values checked next catch double
    // reports.
    QTRY_COMPARE_WITH_TIMEOUT(verdicts.size(), int(tasks.size()), 20000);
    for (int i = 0; i < tasks.size(); ++i)
        QVERIFY2(verdicts.value(tasks.at(i)) == (cases.at(i).pass ? 1 : 100), qPrintable(cases.at(i).file));
}

void tst_CheckSignature::lateResultIgnored_data()
{
    QTest::addColumn<QString>("interruption");
    QTest::newRow("user cancel") << "cancel";
    QTest::newRow("error cancel") << "error";
    QTest::newRow("reset") << "reset";
}

// The result of a check still on the pool when the task stopped running is dropped.
void tst_CheckSignature::lateResultIgnored()
{
    QFETCH(QString, interruption);
    const QString file = path("late.bin");
    QVERIFY(write(file, "late"));
    // cancelOnFailure is set and the sum is wrong, so a result that got through would add a
    // failure line, checkDone and canceled.
    CheckSignatureTaskSpecification task(file, EmptyMd5, true, nullptr, 1.0);
    Recorder recorder(&task);
    task.execute();
    // The task is stopped right after execute(), before control returns to the event loop, so its
    // result cannot have been delivered yet.
    if (interruption == "cancel")
        task.userCancel();
    else if (interruption == "error")
        task.errorCancel();
    else
        task.reset();
    // Whatever the interruption logged itself; nothing may be added after it.
    const QStringList before = recorder.log;
    // Once the worker is done its result is posted; deliver it.
    QThreadPool::globalInstance()->waitForDone();
    // Posted events are sent first and the loop then processed once, so a queued result would
    // reach the task here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(recorder.log, before);
    QVERIFY(!recorder.log.join('\n').contains("checkDone"));
    QVERIFY(!recorder.log.contains("message: Signature check failed for " + file));

    if (interruption == "reset") {
        // A reset task runs again with a fresh worker.
        QCOMPARE(task.state(), TaskSpecification::TaskIdle);
        // The result of this run counts: with the wrong sum the task ends canceled, and checkDone
        // appears only once, for this run.
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.log.contains("canceled"), 10000);
        QCOMPARE(recorder.log.filter("checkDone").size(), 1);
    }
}

// A parent may reset the task from its checkDone slot (to retry); the task
// then must not end itself behind the parent's back.
void tst_CheckSignature::resetInsideCheckDone()
{
    const QString file = path("retry.bin");
    QVERIFY(write(file, "retry"));
    CheckSignatureTaskSpecification task(file, EmptyMd5, false, nullptr, 1.0);
    Recorder recorder(&task);
    // The qualified call runs TaskSpecification's reset() itself, not an override.
    connect(&task, &CheckSignatureTaskSpecification::checkDone, &task,
            [](bool, CheckSignatureTaskSpecification *t) { t->TaskSpecification::reset(); });
    task.execute();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.log.join('\n').contains("checkDone"), 10000);
    // One more turn, so that any end the task posted would be delivered before the checks.
    QCoreApplication::processEvents();
    QCOMPARE(task.state(), TaskSpecification::TaskIdle);
    QVERIFY(!recorder.ended());
}

CORVANE_TEST_GUILESS_MAIN(tst_CheckSignature)
#include "tst_checksignature.moc"

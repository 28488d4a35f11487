#include "streamhasher.h"
#include "testdirs.h"
#include "testmain.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, '\0');
    QRandomGenerator rng(seed);
    rng.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

QByteArray digest(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(data, algorithm);
}

} // namespace

class tst_StreamHasher : public QObject
{
    Q_OBJECT
private slots:
    void digestsMatchTheWholeStream_data();
    void digestsMatchTheWholeStream();
    void resetStartsOverMidStream();
    void endingComesOnceAfterTheLastPiece();
    void droppedEndingNeverComes();
    void filePrefixComesFirst_data();
    void filePrefixComesFirst();
    void readerIsToldWhenThereIsRoom();
};

void tst_StreamHasher::digestsMatchTheWholeStream_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("piece");
    QTest::addColumn<bool>("withSha256");
    QTest::newRow("nothing") << qsizetype(0) << qsizetype(1) << true;
    QTest::newRow("one byte pieces") << qsizetype(5000) << qsizetype(1) << false;
    // More than the queue holds: the adder has to wait for the worker.
    QTest::newRow("beyond the queue, odd pieces") << qsizetype(3 * StreamHasher::QueueLimit + 123) << qsizetype(65521)
                                                   << true;
    QTest::newRow("pieces larger than the queue") << qsizetype(3 * StreamHasher::QueueLimit) << 2 * StreamHasher::QueueLimit
                                                   << false;
}

// Whatever the pieces, the digests are those of the bytes in order, and asking for them
// does not end the stream.
void tst_StreamHasher::digestsMatchTheWholeStream()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, piece);
    QFETCH(bool, withSha256);
    const QByteArray data = randomBytes(size, 7);
    StreamHasher hasher;
    hasher.reset(withSha256);
    for (qsizetype at = 0; at < size; at += piece)
        hasher.add(data.mid(at, piece));
    QCOMPARE(hasher.bytesAdded(), size);
    QCOMPARE(hasher.md5(), digest(data, QCryptographicHash::Md5));
    QCOMPARE(hasher.sha256(), withSha256 ? digest(data, QCryptographicHash::Sha256) : QByteArray());
    hasher.add(QByteArray("tail"));
    QCOMPARE(hasher.md5(), digest(data + "tail", QCryptographicHash::Md5));
}

// A reset while pieces wait drops them: the next digests cover only what follows.
void tst_StreamHasher::resetStartsOverMidStream()
{
    const QByteArray first = randomBytes(StreamHasher::QueueLimit, 1);
    const QByteArray second = randomBytes(1000003, 2);
    StreamHasher hasher;
    hasher.reset(false);
    for (int i = 0; i < 8; ++i)
        hasher.add(first.mid(i * (first.size() / 8), first.size() / 8));
    hasher.reset(true);
    QCOMPARE(hasher.bytesAdded(), qsizetype(0));
    hasher.add(second);
    QCOMPARE(hasher.md5(), digest(second, QCryptographicHash::Md5));
    QCOMPARE(hasher.sha256(), digest(second, QCryptographicHash::Sha256));
}

// The ending runs once, in the owner's thread, with every piece hashed; at once when
// nothing is pending.
void tst_StreamHasher::endingComesOnceAfterTheLastPiece()
{
    const QByteArray data = randomBytes(2 * StreamHasher::QueueLimit, 3);
    StreamHasher hasher;
    hasher.reset(false);
    QObject context;
    int calls = 0;
    QByteArray seen;
    for (int round = 0; round < 2; ++round) {
        hasher.add(data);
        hasher.whenHashed(&context, [&] {
            ++calls;
            QCOMPARE(QThread::currentThread(), context.thread());
            seen = hasher.md5();
        });
        QTRY_COMPARE(calls, round + 1);
        QCOMPARE(seen, digest(round ? data + data : data, QCryptographicHash::Md5));
    }
    QTest::qWait(10);
    QCOMPARE(calls, 2);
    bool atOnce = false;
    hasher.whenHashed(&context, [&] { atOnce = true; });
    QVERIFY(atOnce);
}

// A dropped ending (an attempt given up) and one whose hasher or context is gone never run.
void tst_StreamHasher::droppedEndingNeverComes()
{
    const QByteArray data = randomBytes(StreamHasher::QueueLimit, 4);
    int calls = 0;
    {
        StreamHasher hasher;
        hasher.reset(false);
        QObject context;
        hasher.add(data);
        hasher.whenHashed(&context, [&] { ++calls; });
        hasher.cancelWhenHashed();
        hasher.add(data);
        hasher.whenHashed(&context, [&] { ++calls; });
        hasher.reset(false);
        QCOMPARE(hasher.md5(), digest(QByteArray(), QCryptographicHash::Md5));
    }
    {
        auto context = std::make_unique<QObject>();
        auto hasher = std::make_unique<StreamHasher>();
        hasher->reset(false);
        hasher->add(data);
        hasher->whenHashed(context.get(), [&] { ++calls; });
        hasher.reset();
        context.reset();
    }
    QTest::qWait(50);
    QCOMPARE(calls, 0);
}

void tst_StreamHasher::filePrefixComesFirst_data()
{
    QTest::addColumn<qsizetype>("prefix");
    QTest::addColumn<qsizetype>("onDisk");
    QTest::addColumn<bool>("readable");
    QTest::newRow("prefix of a longer file") << qsizetype(3 * 1024 * 1024 + 17) << qsizetype(5 * 1024 * 1024) << true;
    QTest::newRow("the whole file") << qsizetype(100000) << qsizetype(100000) << true;
    // Cut short on disk after it was measured: no digest at all rather than a wrong one.
    QTest::newRow("file shorter than said") << qsizetype(2 * 1024 * 1024) << qsizetype(1024 * 1024) << false;
}

// A kept prefix is read from its file by the worker, and what is added after it is hashed
// after it, whatever the timing.
void tst_StreamHasher::filePrefixComesFirst()
{
    QFETCH(qsizetype, prefix);
    QFETCH(qsizetype, onDisk);
    QFETCH(bool, readable);
    TestDirs dirs;
    const QByteArray file = randomBytes(onDisk, 5);
    const QString path = dirs.tempDir() + "/partial";
    QVERIFY(TestDirs::writeFile(path, file));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const QByteArray rest = randomBytes(6 * 1024 * 1024, 6);
    StreamHasher hasher;
    hasher.reset(true);
    QVERIFY(hasher.addFile(fd, prefix));
    // The hasher keeps its own descriptor.
    ::close(fd);
    for (qsizetype at = 0; at < rest.size(); at += 300000)
        hasher.add(rest.mid(at, 300000));
    QCOMPARE(hasher.bytesAdded(), prefix + rest.size());
    const QByteArray whole = file.left(prefix) + rest;
    QCOMPARE(hasher.md5(), readable ? digest(whole, QCryptographicHash::Md5) : QByteArray());
    QCOMPARE(hasher.sha256(), readable ? digest(whole, QCryptographicHash::Sha256) : QByteArray());
    // A reset forgets a failed read.
    hasher.reset(false);
    hasher.add(QByteArray("x"));
    QCOMPARE(hasher.md5(), digest("x", QCryptographicHash::Md5));
}

// A reader that finds the queue full is called back once there is room, through its event
// loop, instead of blocking.
void tst_StreamHasher::readerIsToldWhenThereIsRoom()
{
    TestDirs dirs;
    const QByteArray file = randomBytes(48 * 1024 * 1024, 8);
    const QString path = dirs.tempDir() + "/prefix";
    QVERIFY(TestDirs::writeFile(path, file));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    StreamHasher hasher;
    hasher.reset(false);
    // The worker is busy with the file while the pieces fill the queue.
    QVERIFY(hasher.addFile(fd, file.size()));
    ::close(fd);
    const QByteArray piece = randomBytes(1024 * 1024, 9);
    QByteArray all = file;
    while (hasher.hasRoom()) {
        hasher.add(piece);
        all += piece;
    }
    QObject context;
    bool told = false;
    bool roomWhenTold = false;
    hasher.whenRoom(&context, [&] {
        told = true;
        roomWhenTold = hasher.hasRoom();
    });
    QVERIFY(!told);
    QTRY_VERIFY(told);
    QVERIFY(roomWhenTold);
    QCOMPARE(hasher.md5(), digest(all, QCryptographicHash::Md5));
}

CORVANE_TEST_MAIN(tst_StreamHasher)
#include "tst_streamhasher.moc"

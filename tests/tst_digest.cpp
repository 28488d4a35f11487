/*
 * Checks the Digest class against QCryptographicHash for MD5 and SHA-256. Data is fed in pieces of
 * many sizes, results are read mid-stream and after reset, and a QIODevice is read to its end.
 * Results are compared as hex strings or raw bytes, with expected values taken either from the
 * reference library or from fixed constants.
 */
#include "digest.h"
#include "testmain.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

// The digests decide what is installed: they must agree with an independent
// implementation whatever the pieces they are fed in.
class tst_Digest : public QObject
{
    Q_OBJECT
private slots:
    void agreesWithReference_data();
    void agreesWithReference();
    void resultMidStreamAndReset();
    void readsDevicesToTheEnd();
};

// Sizes sit around the 64-byte block both algorithms use: empty, one block less a byte, and 130
// bytes fed one at a time across two boundaries. 1000003 bytes in 4093-byte pieces ends with a
// short piece of 1311 bytes. The largest row is 5 MiB in one call.
void tst_Digest::agreesWithReference_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("piece");
    for (int algorithm : {int(Digest::Md5), int(Digest::Sha256)}) {
        const char *name = algorithm == Digest::Md5 ? "md5" : "sha256";
        QTest::addRow("%s empty", name) << algorithm << qsizetype(0) << qsizetype(1);
        QTest::addRow("%s one block less a byte", name) << algorithm << qsizetype(63) << qsizetype(63);
        QTest::addRow("%s bytewise across blocks", name) << algorithm << qsizetype(130) << qsizetype(1);
        QTest::addRow("%s odd pieces", name) << algorithm << qsizetype(1000003) << qsizetype(4093);
        QTest::addRow("%s one piece", name) << algorithm << qsizetype(5 << 20) << qsizetype(5 << 20);
    }
}

void tst_Digest::agreesWithReference()
{
    QFETCH(int, algorithm);
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, piece);
    QByteArray data(size, Qt::Uninitialized);
    // Seeded by size, so each row's data is fixed.
    QRandomGenerator rng{quint32(size)};
    for (char &c : data)
        c = char(rng.bounded(256));

    Digest digest{Digest::Algorithm(algorithm)};
    for (qsizetype at = 0; at < size; at += piece)
        digest.addData(QByteArrayView(data).sliced(at, qMin(piece, size - at)));
    const auto reference = algorithm == Digest::Md5 ? QCryptographicHash::Md5 : QCryptographicHash::Sha256;
    QCOMPARE(digest.result().toHex(), QCryptographicHash::hash(data, reference).toHex());
    QCOMPARE(Digest::hash(data, Digest::Algorithm(algorithm)).toHex(), QCryptographicHash::hash(data, reference).toHex());
}

// Reset discards earlier input. Calling result does not end the stream: more data can follow, and
// repeated calls agree.
void tst_Digest::resultMidStreamAndReset()
{
    Digest digest(Digest::Md5);
    digest.addData("something else");
    digest.reset();
    digest.addData("ab");
    QCOMPARE(digest.result().toHex(), QByteArray("187ef4436122d1cc2f40dc2b92f0eba0"));
    digest.addData("c");
    QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    digest.reset();
    QCOMPARE(digest.result().toHex(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
}

// Digest must keep reading until the device is exhausted, not stop after one read.
void tst_Digest::readsDevicesToTheEnd()
{
    // More than one read's worth, so that the loop goes round.
    QByteArray data(600 * 1024 + 7, 'x');
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    Digest digest(Digest::Sha256);
    // addData on a device reports success as a bool.
    QVERIFY(digest.addData(&buffer));
    QCOMPARE(digest.result(), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}

CORVANE_TEST_MAIN(tst_Digest)
#include "tst_digest.moc"

/*
 * Checks that the pictures compiled into the program's resources load as expected. The logo must
 * be a 48×48 image with transparency. The application icon must be an ICO file whose directory
 * lists ten images in five sizes, with the largest stored as PNG, and the toolkit's image reader
 * must be able to decode it.
 */
#include "testmain.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QtTest>

// The compiled-in pictures are available without any set-up call, as in the program.
class tst_Resources : public QObject
{
    Q_OBJECT
private slots:
    void logo()
    {
        QImage logo(QStringLiteral(":/images/corvane_logo.png"));
        QVERIFY(!logo.isNull());
        QCOMPARE(logo.size(), QSize(48, 48));
        QVERIFY(logo.hasAlphaChannel());
        // Transparent corners, opaque centre.
        QCOMPARE(qAlpha(logo.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(logo.pixel(24, 24)), 255);
    }

    void applicationIcon()
    {
        QFile file(QStringLiteral(":/images/application.ico"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        // ICO header: reserved 0, type 1, then the image count.
        QCOMPARE(data.left(4), QByteArray("\0\0\1\0", 4));
        // The image count is a little-endian 16-bit value in bytes 4 and 5, so the bytes 0x0A,
        // 0x00 give 10.
        const int count = uchar(data.at(4)) | (uchar(data.at(5)) << 8);
        QCOMPARE(count, 10);

        QSet<int> sizes;
        bool pngEntry = false;
        for (int i = 0; i < count; ++i) {
            // The 16-byte directory entries start right after the 6-byte header, so entry 2 begins
            // at byte 6 + 32 = 38.
            const char *entry = data.constData() + 6 + 16 * i;
            // In the ICO format a width byte of 0 stands for 256.
            const int size = uchar(entry[0]) == 0 ? 256 : uchar(entry[0]);
            sizes.insert(size);
            // Bytes 12 to 15 of an entry hold where that image's data starts in the file, as a
            // little-endian offset.
            const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
            QVERIFY(offset < quint32(data.size()));
            // Only the 256 entry is checked for the PNG signature; the smaller ones may hold
            // bitmap data.
            if (size == 256)
                pngEntry = data.mid(int(offset), 8) == QByteArray("\x89PNG\r\n\x1a\n");
        }
        QCOMPARE(sizes, (QSet<int>{16, 24, 32, 48, 256}));
        QVERIFY(pngEntry);

        // The toolkit can read the small entries.
        QImageReader reader(QStringLiteral(":/images/application.ico"));
        QVERIFY(reader.canRead());
        const QImage first = reader.read();
        QVERIFY(!first.isNull());
    }
};

CORVANE_TEST_MAIN(tst_Resources)
#include "tst_resources.moc"

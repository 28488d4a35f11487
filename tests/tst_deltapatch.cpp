/*
 * Tests a binary delta format: DeltaWriter builds a patch file from an old and a new file, and
 * DeltaPatch::apply rebuilds the new file from the old one and the patch. Round-trip rows check
 * the parsed header (sizes, MD5s, method) and the progress callback for both encodings. Other
 * tests damage writer-made patches byte by byte, hand-build patches from raw control records with
 * craftPatch, and feed a wrong old file, a size limit or an output name that already exists. Every
 * failure goes through expectRejected: apply must fail, set an error and leave no output. Each
 * test function works in its own fresh temporary directory, shared by the files "old", "new",
 * "patch" and "out".
 */
#include "deltapatch.h"
#include "deltawriter.h"
#include "testdirs.h"
#include "testmain.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <zstd.h>

namespace {

// Deterministic for a given seed, so a test can rebuild the same bytes elsewhere instead of
// passing them around, as hostilePatch does.
QByteArray randomBytes(int size, quint32 seed)
{
    // Left uninitialized because the loop below overwrites every byte.
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (int i = 0; i < size; ++i)
        data[i] = char(rng.generate());
    return data;
}

// Like a program file: repeated instruction-like patterns with addresses that a
// new build shifts by a constant, so differences are small but everywhere.
QByteArray codeLike(int size, int shift)
{
    // Seed 7 is fixed, so two calls with different shifts draw the same sequence and differ only
    // in that every address is larger by the shift. With shift 4096, each address is 4096 higher.
    // Each record is 8 bytes: 3 fixed bytes, a 4-byte address in host byte order and one byte from
    // 0 to 7.
    QByteArray data;
    QRandomGenerator rng(7);
    while (data.size() < size) {
        // bounded(1 << 20) stays below 1048576, so adding a small shift cannot wrap the 32-bit
        // value.
        const quint32 address = rng.bounded(1u << 20) + quint32(shift);
        data.append("\x48\x8b\x05", 3);
        data.append(reinterpret_cast<const char *>(&address), 4);
        data.append(char(rng.bounded(8)));
    }
    // Cuts off a partial final record. 60000 is a multiple of 8, so the rows using it keep whole
    // records.
    data.truncate(size);
    return data;
}

// Works on a copy. Positions can repeat and a new byte can equal the old one, so at most `edits`
// bytes change. Callers pass non-empty data.
QByteArray edited(QByteArray data, quint32 seed, int edits)
{
    QRandomGenerator rng(seed);
    for (int i = 0; i < edits; ++i)
        data[int(rng.bounded(quint32(data.size())))] = char(rng.generate());
    return data;
}

// The raw 16-byte digest, the same form as the header's checksum fields.
QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Empty input yields an empty stream with no zstd frame, so craftPatch records a length of zero
// for it.
QByteArray compress(const QByteArray &raw)
{
    if (raw.isEmpty())
        return QByteArray();
    // ZSTD_compressBound is the worst-case output size, so one compress call always has room. The
    // buffer is then shrunk to the bytes actually written.
    QByteArray out(int(ZSTD_compressBound(size_t(raw.size()))), Qt::Uninitialized);
    const size_t n = ZSTD_compress(out.data(), size_t(out.size()), raw.constData(), size_t(raw.size()), 3);
    out.resize(int(n));
    return out;
}

// One control record as these tests encode it: three unsigned lengths and a signed move.
struct CtrlRecord
{
    quint64 copy, diff, extra;
    qint64 move;
};

// Writes four varints per record, in the order copy, diff, extra, move. The move goes through
// DeltaPatch::zigzag first so that negative values fit an unsigned varint. The result is
// uncompressed; craftPatch compresses it.
QByteArray ctrlBytes(const QList<CtrlRecord> &records)
{
    QByteArray ctrl;
    for (const CtrlRecord &r : records) {
        DeltaPatch::appendVarint(ctrl, r.copy);
        DeltaPatch::appendVarint(ctrl, r.diff);
        DeltaPatch::appendVarint(ctrl, r.extra);
        DeltaPatch::appendVarint(ctrl, DeltaPatch::zigzag(r.move));
    }
    return ctrl;
}

// A patch written by hand, for inputs the writer never produces.
QByteArray craftPatch(quint64 oldSize, const QByteArray &newData, const QByteArray &ctrlRaw,
                      const QByteArray &diffRaw, const QByteArray &extraRaw, quint64 newSize)
{
    // Layout: 4-byte magic, format byte at offset 4, method byte at 5, then varints for the old
    // and new sizes. Next come 16 zero bytes in the old checksum slot, the new data's MD5, and
    // varint lengths of the control and diff streams. The streams follow; the extra stream's
    // length is whatever remains. newSize is passed apart from newData, which is used only for its
    // MD5, so the two can disagree on purpose.
    QByteArray patch("CVDP");
    patch.append(char(DeltaPatch::Format));
    patch.append(char(DeltaPatch::DiffExtra));
    DeltaPatch::appendVarint(patch, oldSize);
    DeltaPatch::appendVarint(patch, newSize);
    patch += QByteArray(16, '\0');
    patch += md5(newData);
    const QByteArray ctrl = compress(ctrlRaw), diff = compress(diffRaw), extra = compress(extraRaw);
    DeltaPatch::appendVarint(patch, quint64(ctrl.size()));
    DeltaPatch::appendVarint(patch, quint64(diff.size()));
    return patch + ctrl + diff + extra;
}

} // namespace

// Each private slot is a QtTest case. A slot ending in _data supplies the rows for the slot of the
// same name without that suffix.
class TestDeltaPatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void corruptPatch_data();
    void corruptPatch();
    void hostilePatch_data();
    void hostilePatch();
    void wrongOldFile_data();
    void wrongOldFile();
    void sizeLimit();
    void outputNameTaken_data();
    void outputNameTaken();

private:
    // Every file in a test lives in the one temporary directory, so "old" and "patch" written by
    // makePatch are the files apply later reads.
    QString path(const char *name) const { return m_dirs->tempDir() + QLatin1Char('/') + QLatin1String(name); }
    // Writes old and new, makes the patch with the given options; the patch's bytes.
    QByteArray makePatch(const QByteArray &oldData, const QByteArray &newData,
                         const DeltaWriter::Options &options = DeltaWriter::Options());
    // Writes the old file and the patch, then checks that apply fails, reports an error and leaves
    // no "out" file behind.
    void expectRejected(const QByteArray &patch, const QByteArray &oldData);

    // Replaced before each test function, so no file survives from one test into the next.
    std::unique_ptr<TestDirs> m_dirs;
};

// QtTest calls init before every test function. The test fails at once if the directory could not
// be set up.
void TestDeltaPatch::init()
{
    m_dirs = std::make_unique<TestDirs>();
    QVERIFY(m_dirs->isValid());
}

// Returns an empty array on any failure, and callers check for that. On success the "old", "new"
// and "patch" files stay on disk for apply to use.
QByteArray TestDeltaPatch::makePatch(const QByteArray &oldData, const QByteArray &newData,
                                     const DeltaWriter::Options &options)
{
    if (!TestDirs::writeFile(path("old"), oldData) || !TestDirs::writeFile(path("new"), newData))
        return QByteArray();
    QString error;
    if (!DeltaWriter::write(path("old"), path("new"), path("patch"), &error, options)) {
        qWarning() << "writer failed:" << error;
        return QByteArray();
    }
    return TestDirs::readFile(path("patch"));
}

// "out" is removed first, so a file left from an earlier row or loop pass cannot pass or fail the
// existence check.
void TestDeltaPatch::expectRejected(const QByteArray &patch, const QByteArray &oldData)
{
    QVERIFY(TestDirs::writeFile(path("old"), oldData));
    QVERIFY(TestDirs::writeFile(path("patch"), patch));
    QFile::remove(path("out"));
    QString error;
    QVERIFY(!DeltaPatch::apply(path("old"), path("patch"), path("out"), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY2(!QFile::exists(path("out")), "a failed apply leaves no output behind");
}

// Each row gives old data, new data and the writer's window size. "whole" is the writer's default
// window.
void TestDeltaPatch::roundTrip_data()
{
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    QTest::addColumn<qint64>("window");

    const qint64 whole = DeltaWriter::Options().window;
    const QByteArray base = randomBytes(100000, 1);
    QByteArray inserted = base;
    inserted.insert(50000, randomBytes(3000, 2));
    QByteArray deleted = base;
    deleted.remove(20000, 5000);
    // A rotation: the last 40000 bytes move to the front.
    const QByteArray moved = base.mid(60000) + base.left(60000);
    // 200000 zero bytes with a single 'x', to exercise long runs of equal bytes.
    QByteArray sparse(200000, '\0');
    sparse[1000] = 'x';
    const QByteArray text = QByteArray("Europe/Berlin CET-1CEST,M3.5.0,M10.5.0/3\n").repeated(100);

    QTest::newRow("empty old") << QByteArray() << base << whole;
    QTest::newRow("empty new") << base << QByteArray() << whole;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << whole;
    QTest::newRow("identical") << base << base << whole;
    QTest::newRow("small edit") << base << edited(base, 3, 5) << whole;
    QTest::newRow("insertion") << base << inserted << whole;
    QTest::newRow("deletion") << base << deleted << whole;
    QTest::newRow("block move") << base << moved << whole;
    QTest::newRow("unrelated") << base << randomBytes(80000, 4) << whole;
    QTest::newRow("shifted addresses") << codeLike(60000, 0) << codeLike(60000, 4096) << whole;
    QTest::newRow("long equal runs") << sparse << edited(sparse, 5, 3) << whole;
    QTest::newRow("small text") << text << QByteArray(text).replace("M10", "M11") << whole;
    QTest::newRow("one byte") << QByteArray("a") << QByteArray("b") << whole;
    // Windows of 8 KiB: a file of many windows, with an edit and an insertion
    // that shifts every window after it.
    QTest::newRow("many windows") << base << edited(inserted, 6, 20) << qint64(8192);
    // The reverse direction: the old file of 103000 bytes is longer than the new one of 100000.
    QTest::newRow("many windows, old larger") << inserted << base << qint64(8192);
}

// Each row is written twice, once with the writer allowed to choose the method and once restricted
// to DiffExtra. Each patch is then applied and compared with the new data.
void TestDeltaPatch::roundTrip()
{
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    QFETCH(qint64, window);

    // Once with the method chosen by size, once with the suffix matcher alone, so
    // both encodings go through every case.
    for (const bool tryPrefix : {true, false}) {
        DeltaWriter::Options options;
        options.window = window;
        options.tryPrefix = tryPrefix;
        const QByteArray patch = makePatch(oldData, newData, options);
        QVERIFY(!patch.isEmpty());
        DeltaPatch::Header header;
        QString error;
        QVERIFY2(DeltaPatch::parseHeader(patch, patch.size(), &header, &error), qPrintable(error));
        QCOMPARE(header.oldSize, quint64(oldData.size()));
        QCOMPARE(header.newSize, quint64(newData.size()));
        QCOMPARE(header.oldMd5, md5(oldData));
        QCOMPARE(header.newMd5, md5(newData));
        // Only the restricted pass fixes the method; with tryPrefix either method is allowed.
        if (!tryPrefix)
            QCOMPARE(header.method, DeltaPatch::DiffExtra);

        // Starts at -1, so a first report of 0 passes the strictly-increasing check. For the
        // empty-new rows, the final check needs at least one report of 0.
        qint64 lastDone = -1;
        DeltaPatch::Options applyOptions;
        applyOptions.progress = [&](qint64 done, qint64 total) {
            QVERIFY(done > lastDone && done <= total);
            lastDone = done;
        };
        // Without this, the second loop pass would find the first pass's "out", and apply refuses
        // an existing output, as outputNameTaken shows.
        QFile::remove(path("out"));
        QVERIFY2(DeltaPatch::apply(path("old"), path("patch"), path("out"), &error, applyOptions),
                 qPrintable(error));
        QCOMPARE(TestDirs::readFile(path("out")), newData);
        // The last progress report must equal the new size exactly.
        QCOMPARE(lastDone, qint64(newData.size()));
    }
}

// 14 kinds of damage for each of the two methods, plus one DiffExtra-only row: 29 rows in all.
void TestDeltaPatch::corruptPatch_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("damage");

    for (const int method : {int(DeltaPatch::DiffExtra), int(DeltaPatch::Prefix)}) {
        const char *name = method == DeltaPatch::DiffExtra ? "diff+extra" : "prefix";
        for (const char *damage : {"empty", "magic only", "header cut", "half", "last byte cut",
                                   "trailing byte", "wrong magic", "unknown format",
                                   "unknown method", "new size larger", "new size smaller",
                                   "old size other", "new checksum", "body byte flipped"})
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), QLatin1String(damage))))
                << method << QString::fromLatin1(damage);
    }
    QTest::newRow("diff+extra: control length wrong") << int(DeltaPatch::DiffExtra)
                                                                << QStringLiteral("control length");
}

// Builds a real patch with the chosen method, applies one kind of damage to it, and expects the
// patch to be rejected.
void TestDeltaPatch::corruptPatch()
{
    QFETCH(int, method);
    QFETCH(QString, damage);

    // 40-byte text repeated 200 times plus 4000 random bytes gives 12000 bytes. The edits and the
    // 500-byte insertion make the new data 12500. Both sizes lie in [128, 16384), which is what
    // the fixed offsets below rely on.
    const QByteArray oldData = QByteArray("Europe/Paris CET-1CEST,M3.5.0,M10.5.0/3 ").repeated(200)
                               + randomBytes(4000, 8);
    QByteArray newData = edited(oldData, 9, 40);
    newData.insert(2000, randomBytes(500, 10));
    DeltaWriter::Options options;
    options.tryPrefix = method == DeltaPatch::Prefix;
    QByteArray patch = makePatch(oldData, newData, options);
    DeltaPatch::Header header;
    QVERIFY(DeltaPatch::parseHeader(patch, patch.size(), &header, nullptr));
    QCOMPARE(int(header.method), method);
    // Sizes here fit in two varint bytes each: old at 6, new at 8, checksums at 10 and 26.
    QVERIFY(oldData.size() >= 128 && oldData.size() < 16384 && newData.size() < 16384);
    // The byte offset where the first compressed stream begins: the control stream for DiffExtra,
    // the extra stream for Prefix. Damage at +12 lands inside that stream's data.
    const int bodyStart = method == DeltaPatch::DiffExtra ? int(header.ctrlOffset) : int(header.extraOffset);

    if (damage == "empty")
        patch.clear();
    else if (damage == "magic only")
        patch.truncate(4);
    else if (damage == "header cut")
        patch.truncate(20);
    else if (damage == "half")
        patch.truncate(patch.size() / 2);
    else if (damage == "last byte cut")
        patch.chop(1);
    else if (damage == "trailing byte")
        patch.append('\0');
    else if (damage == "wrong magic")
        patch[0] = 'X';
    else if (damage == "unknown format")
        patch[4] = char(DeltaPatch::Format + 1);
    else if (damage == "unknown method")
        patch[5] = char(9);
    else if (damage == "new size larger")
        patch[8] = char(uchar(patch[8]) + 1);
    else if (damage == "new size smaller")
        patch[8] = char(uchar(patch[8]) - 1);
    else if (damage == "old size other")
        patch[6] = char(uchar(patch[6]) ^ 1);
    else if (damage == "new checksum")
        patch[30] = char(~uchar(patch[30]));
    else if (damage == "body byte flipped")
        patch[bodyStart + 12] = char(~uchar(patch[bodyStart + 12]));
    else if (damage == "control length")
        patch[42] = char(0x7f);
    else
        QFAIL("unknown damage");
    // The undamaged old file is used, so any rejection comes from the patch alone.
    expectRejected(patch, oldData);
}

// Hand-made DiffExtra patches for an old file of 1000 bytes and a new file of 100, each breaking
// one rule. The lambda fills in the sizes and the new file's MD5.
void TestDeltaPatch::hostilePatch_data()
{
    QTest::addColumn<QByteArray>("patch");

    // Seed 11 matches hostilePatch, which rebuilds the same 1000 bytes as the old file.
    const QByteArray old = randomBytes(1000, 11);
    const QByteArray out = old.left(100);
    const QByteArray zeros(100, '\0');
    auto patch = [&](const QList<CtrlRecord> &records, const QByteArray &diff, const QByteArray &extra,
                     quint64 newSize = 100) {
        return craftPatch(1000, out, ctrlBytes(records), diff, extra, newSize);
    };

    QTest::newRow("move before the start") << patch({{0, 100, 0, -1}}, zeros, {});
    QTest::newRow("move past the end") << patch({{0, 0, 100, 1001}}, {}, out);
    QTest::newRow("most negative move") << patch({{0, 100, 0, qint64(1) << 63}}, zeros, {});
    QTest::newRow("copy past the old end") << patch({{100, 0, 0, 950}}, {}, {});
    QTest::newRow("differences past the old end") << patch({{0, 100, 0, 901}}, zeros, {});
    QTest::newRow("copy longer than the new file") << patch({{101, 0, 0, 0}}, {}, {});
    // copy ~0 plus diff 2 wraps to 1 in 64 bits, so a sum check that ignores overflow would see a
    // small total.
    QTest::newRow("lengths wrapping around") << patch({{~quint64(0), 2, 0, 0}}, {}, {});
    QTest::newRow("extra longer than the new file") << patch({{0, 0, 101, 0}}, {}, randomBytes(101, 1));
    // An all-zero record is rejected even though the next record alone would complete the file.
    QTest::newRow("empty record") << patch({{0, 0, 0, 0}, {100, 0, 0, 0}}, {}, {});
    QTest::newRow("difference stream short") << patch({{0, 100, 0, 0}}, zeros.left(50), {});
    QTest::newRow("extra stream short") << patch({{0, 0, 100, 0}}, {}, out.left(99));
    QTest::newRow("extra stream long") << patch({{0, 0, 100, 0}}, {}, out + "x");
    // The first record already produces all 100 bytes; the second is surplus.
    QTest::newRow("control left over") << patch({{100, 0, 0, 0}, {1, 0, 0, 0}}, {}, {});
    // Keeps only the first two bytes of the record's four varints.
    QTest::newRow("control cut inside a record") << craftPatch(1000, out, ctrlBytes({{100, 0, 0, 0}}).left(2), {}, {}, 100);
    // A control stream of eleven 0xff bytes.
    QTest::newRow("overlong varint") << craftPatch(1000, out, QByteArray(11, char(0xff)), {}, {}, 100);
    QTest::newRow("no control stream") << patch({}, {}, out);
    // All three streams are empty, so both recorded lengths are zero and the trailing 8 bytes
    // become the extra stream.
    QTest::newRow("stream not zstd") << craftPatch(1000, out, {}, {}, {}, 100) + QByteArray("garbage!");
    // Declares 2^61 new bytes while the records make only 100.
    QTest::newRow("huge new size") << patch({{100, 0, 0, 0}}, {}, {}, quint64(1) << 61);
}

void TestDeltaPatch::hostilePatch()
{
    QFETCH(QByteArray, patch);
    // Rebuilds the same old data as hostilePatch_data from seed 11.
    expectRejected(patch, randomBytes(1000, 11));
}

// Old files that differ from the one the patch was made from: one byte changed, one byte short, or
// empty.
void TestDeltaPatch::wrongOldFile_data()
{
    QTest::addColumn<QByteArray>("wrongOld");
    const QByteArray old = randomBytes(30000, 12);
    QTest::newRow("same size, one byte other") << edited(old, 13, 1);
    QTest::newRow("shorter") << old.left(29999);
    QTest::newRow("empty") << QByteArray();
}

// Both methods must notice the wrong old file. The last part checks that a nonexistent old file
// also fails without creating "out".
void TestDeltaPatch::wrongOldFile()
{
    QFETCH(QByteArray, wrongOld);
    const QByteArray old = randomBytes(30000, 12);
    for (const bool tryPrefix : {true, false}) {
        DeltaWriter::Options options;
        options.tryPrefix = tryPrefix;
        const QByteArray patch = makePatch(old, edited(old, 14, 30), options);
        QVERIFY(!patch.isEmpty());
        expectRejected(patch, wrongOld);
    }
    QString error;
    // "missing" is never written. The patch from the loop's last pass is still on disk.
    QVERIFY(!DeltaPatch::apply(path("missing"), path("patch"), path("out"), &error));
    QVERIFY(!QFile::exists(path("out")));
}

// The new data is 10000 bytes. A limit of 9999 rejects it and a limit of 10000 accepts it, so the
// limit is inclusive.
void TestDeltaPatch::sizeLimit()
{
    const QByteArray old = randomBytes(5000, 15);
    const QByteArray newData = old + old;
    QVERIFY(!makePatch(old, newData).isEmpty());
    DeltaPatch::Options options;
    options.maxNewSize = newData.size() - 1;
    QString error;
    QVERIFY(!DeltaPatch::apply(path("old"), path("patch"), path("out"), &error, options));
    // Also ensures the second apply below is not blocked by an existing output.
    QVERIFY(!QFile::exists(path("out")));
    options.maxNewSize = newData.size();
    QVERIFY2(DeltaPatch::apply(path("old"), path("patch"), path("out"), &error, options), qPrintable(error));
    QCOMPARE(TestDirs::readFile(path("out")), newData);
}

// Whatever already stands at the output's name is left as it is: a planted link is not
// written through, an earlier file not truncated, and the failure removes neither.
void TestDeltaPatch::outputNameTaken_data()
{
    QTest::addColumn<bool>("asLink");
    QTest::newRow("a link to another file") << true;
    QTest::newRow("an earlier file") << false;
}

// Plants "victim" at the output name, as a link or a copy, then checks that apply fails and that
// both the name and the victim's bytes are unchanged.
void TestDeltaPatch::outputNameTaken()
{
    QFETCH(bool, asLink);
    const QByteArray old = randomBytes(5000, 16);
    QVERIFY(!makePatch(old, edited(old, 17, 40)).isEmpty());
    QVERIFY(TestDirs::writeFile(path("victim"), "the player's own"));
    if (asLink)
        QVERIFY(QFile::link(path("victim"), path("out")));
    else
        QVERIFY(QFile::copy(path("victim"), path("out")));

    QString error;
    QVERIFY(!DeltaPatch::apply(path("old"), path("patch"), path("out"), &error));
    QCOMPARE(TestDirs::readFile(path("victim")), QByteArray("the player's own"));
    // The planted name is not replaced: a link stays a link and a plain file stays a plain file.
    QCOMPARE(QFileInfo(path("out")).isSymLink(), asLink);
    QCOMPARE(TestDirs::readFile(path("out")), QByteArray("the player's own"));
}

CORVANE_TEST_GUILESS_MAIN(TestDeltaPatch)
#include "tst_deltapatch.moc"

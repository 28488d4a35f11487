/*
 * Tests the step that reads a product ini from the configuration's temp directory and compares its
 * entries with the installed files in the app directory and with copies already fetched into the
 * temp directory. It yields download, replace and delete lists and a map of verified fetched
 * stamps. Each test function gets fresh directories and a staged configuration from init. writeIni
 * and writeFiles seed the trees, and the test then runs MakeDownloadReplaceListFunc directly or
 * through its task specification. The tests compare the resulting FileSpecifications and the
 * emitted signals with the expected ones.
 */
#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "treesnapshot.h"

#include <QDir>
#include <QSettings>
#include <QtTest>

#include <memory>

using FileMap = QMap<QString, QByteArray>;
// Registers the map type so it can serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(FileMap)

namespace {

// None of these contents matches another, so any sum taken from one never matches a file holding a
// different one.
const QByteArray alphaData = "alphaData contents\n";
const QByteArray betaData = "betaData contents, a little longer\n";
// Large enough that its gzip bytes and its raw bytes clearly differ in both sum and size.
const QByteArray gammaData = QByteArray(5000, 'g');
// Stands for an outdated installed file or a broken fetched copy; its sum never equals that of any
// listed content.
const QByteArray stale = "an older release of the file\n";

// Builds the two-field value "sum::size" for an entry that is fetched and installed as is.
QString plain(const QByteArray &content)
{
    return md5Hex(content) + QStringLiteral("::") + QString::number(content.size());
}

// Builds the five-field value for a compressed entry: sum and size of the gzip bytes, then sum and
// size of the unpacked bytes, then the name it unpacks to. For gammaData the fourth field is 5000.
QString packed(const QByteArray &content, const QString &unpackedName)
{
    const QByteArray gz = gzipBytes(content);
    return QStringLiteral("%1::%2::%3::%4::%5")
        .arg(md5Hex(gz))
        .arg(gz.size())
        .arg(md5Hex(content))
        .arg(content.size())
        .arg(unpackedName);
}

// QMap keeps the keys sorted, and a repeated key keeps only its last content.
FileMap files(std::initializer_list<std::pair<QString, QByteArray>> entries)
{
    FileMap result;
    for (const auto &entry : entries)
        result.insert(entry.first, entry.second);
    return result;
}

// Flattens records to "section:file" so that both order and section can be checked with one
// QStringList compare.
QStringList names(const QList<FileDownloadSpecification> &list)
{
    QStringList result;
    for (const auto &entry : list)
        result << entry.section + QLatin1Char(':') + entry.fileName;
    return result;
}

// Same flattening for replace records, so that downloads and replaces are compared in the same
// form.
QStringList names(const QList<FileReplaceSpecification> &list)
{
    QStringList result;
    for (const auto &entry : list)
        result << entry.section + QLatin1Char(':') + entry.fileName;
    return result;
}

} // namespace

// List compilation: how the product ini, the installation and the working directory together
// decide what to fetch, what to install and what to delete.
class tst_MakeDownloadReplaceList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void destNames_data();
    void destNames();

    void compile_data();
    void compile();
    void recordFields();

    void rejects_data();
    void rejects();

    void deleteSection_data();
    void deleteSection();

    void manyEntriesKeepIniOrder();
    void taskHandsOverListsWithProgress();
    void failedTaskKeepsTarget();

private:
    // The compilation looks for the product ini under this fixed name in the configuration's temp
    // directory.
    void writeIni(const QByteArray &content);
    // Keys may hold subdirectories such as "sub/b.txt", written below root.
    static void writeFiles(const QString &root, const FileMap &files);

    // Recreated for every test function by init, so no files carry over between rows or functions.
    std::unique_ptr<TestDirs> m_dirs;
    // Staged from m_dirs; cleanup drops it before the directories, the reverse of init.
    std::unique_ptr<Configuration> m_config;
};

void tst_MakeDownloadReplaceList::init()
{
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
    // Any failure here fails the test function before it runs.
    m_config = stageConfiguration(*m_dirs);
    QVERIFY(m_config);
}

void tst_MakeDownloadReplaceList::cleanup()
{
    m_config.reset();
    m_dirs.reset();
}

void tst_MakeDownloadReplaceList::writeIni(const QByteArray &content)
{
    QVERIFY(TestDirs::writeFile(m_config->m_tempDir + QStringLiteral("/client_linux_x86.ini"), content));
}

void tst_MakeDownloadReplaceList::writeFiles(const QString &root, const FileMap &files)
{
    // Iterates in key order; the order does not matter, since each file only has to exist.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(TestDirs::writeFile(root + QLatin1Char('/') + it.key(), it.value()));
}

// Expected names: the pure path is the unpacked name when there is one, else the file name. The
// set-aside name puts "_old_" before the last component in the same directory, e.g.
// "plugins/libx.so" gives "plugins/_old_libx.so".
void tst_MakeDownloadReplaceList::destNames_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("unzipFileName");
    QTest::addColumn<QString>("pure");
    QTest::addColumn<QString>("old");

    QTest::newRow("plain top level") << "update" << "" << "update" << "_old_update";
    QTest::newRow("plain in directory") << "plugins/libx.so" << "" << "plugins/libx.so" << "plugins/_old_libx.so";
    QTest::newRow("packed takes unpacked name") << "data/big.gz" << "data/big.bin" << "data/big.bin"
                                                << "data/_old_big.bin";
    // The unpacked name stands on its own: "pack/c.gz" unpacking to "c.bin" lands at top level,
    // and the archive's directory is dropped.
    QTest::newRow("packed to top level") << "pack/c.gz" << "c.bin" << "c.bin" << "_old_c.bin";
    QTest::newRow("nested directories") << "a/b/c.txt" << "" << "a/b/c.txt" << "a/b/_old_c.txt";
}

void tst_MakeDownloadReplaceList::destNames()
{
    QFETCH(QString, fileName);
    QFETCH(QString, unzipFileName);
    QFETCH(QString, pure);
    QFETCH(QString, old);

    FileReplaceSpecification spec;
    spec.fileName = fileName;
    spec.unzipFileName = unzipFileName;
    QCOMPARE(spec.hasUnzip(), !unzipFileName.isEmpty());
    QCOMPARE(spec.pureDestFilePath(), pure);
    // With an empty argument the destination name equals the pure path.
    QCOMPARE(spec.destFileName(QString()), pure);
    QCOMPARE(spec.oldDestFileName(), old);
}

void tst_MakeDownloadReplaceList::compile_data()
{
    // Downloads and replaces are compared as "section:file" strings, deletes as plain relative
    // paths.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<FileMap>("installed");
    QTest::addColumn<FileMap>("fetched");
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QStringList>("replaces");
    QTest::addColumn<QStringList>("deletes");

    // Sections and keys come out in sorted order, whatever their order in the file.
    const QByteArray release = QStringLiteral("[zeta]\nsub\\b.txt=%1\na.txt=%2\n[base]\nc.gz=%3\n")
                                   .arg(plain(betaData), plain(alphaData),
                                        packed(gammaData, QStringLiteral("bin/c.bin")))
                                   .toUtf8();

    // Nothing installed or fetched, so every entry is both fetched and installed. The compressed
    // entry is listed by its key "c.gz", not by its unpacked name.
    QTest::newRow("fresh install") << release << FileMap() << FileMap()
                                   << QStringList{"base:c.gz", "zeta:a.txt", "zeta:sub/b.txt"}
                                   << QStringList{"base:c.gz", "zeta:a.txt", "zeta:sub/b.txt"} << QStringList();

    // Only delete keys that exist in the app directory are listed, so gone.txt is left out.
    QTest::newRow("installation current, obsolete files")
        << release + "[delete]\nold.txt=\ngone.txt=\nsub/old.so=\n"
        << files({{"a.txt", alphaData}, {"sub/b.txt", betaData}, {"bin/c.bin", gammaData}, {"old.txt", "x"},
                  {"sub/old.so", "y"}})
        << FileMap() << QStringList() << QStringList() << QStringList{"old.txt", "sub/old.so"};

    // a.txt is outdated but its fetched copy matches, so it is replaced without a download. b.txt
    // is current and gets nothing. bin/c.bin is outdated and nothing was fetched, so c.gz is
    // fetched and installed.
    QTest::newRow("outdated files, one already fetched")
        << release << files({{"a.txt", stale}, {"sub/b.txt", betaData}, {"bin/c.bin", stale}})
        << files({{"a.txt", alphaData}}) << QStringList{"base:c.gz"} << QStringList{"base:c.gz", "zeta:a.txt"}
        << QStringList();

    // A fetched copy is checked by its own sum, and one that fails is fetched again.
    QTest::newRow("fetched copy with wrong sum is fetched again")
        << release << files({{"sub/b.txt", betaData}, {"bin/c.bin", gammaData}}) << files({{"a.txt", stale}})
        << QStringList{"zeta:a.txt"} << QStringList{"zeta:a.txt"} << QStringList();

    // The installed c.bin equals the unpacked content, so neither a fetch nor an install is
    // needed.
    QTest::newRow("packed file in place needs no compressed copy")
        << QStringLiteral("[base]\nc.gz=%1\n").arg(packed(gammaData, QStringLiteral("c.bin"))).toUtf8()
        << files({{"c.bin", gammaData}}) << FileMap() << QStringList() << QStringList() << QStringList();

    // The installed c.bin holds the gzip bytes, so its sum differs from the unpacked sum and it is
    // outdated. The fetched c.gz matches the compressed sum, so it is replaced without a download.
    QTest::newRow("packed file compared with installation by unpacked sum")
        << QStringLiteral("[base]\nc.gz=%1\n").arg(packed(gammaData, QStringLiteral("c.bin"))).toUtf8()
        << files({{"c.bin", gzipBytes(gammaData)}}) << files({{"c.gz", gzipBytes(gammaData)}}) << QStringList()
        << QStringList{"base:c.gz"} << QStringList();

    // Only the sum decides; a size of 999999 against a 19-byte file still counts as current.
    QTest::newRow("sizes are not compared")
        << QStringLiteral("[base]\na.txt=%1::999999\n").arg(md5Hex(alphaData)).toUtf8() << files({{"a.txt", alphaData}})
        << FileMap() << QStringList() << QStringList() << QStringList();

    // Sums are compared without regard to case; the size field of 1 is ignored as well.
    QTest::newRow("upper-case sum matches")
        << QStringLiteral("[base]\na.txt=%1::1\n").arg(md5Hex(alphaData).toUpper()).toUtf8()
        << files({{"a.txt", alphaData}}) << FileMap() << QStringList() << QStringList() << QStringList();

    // With an empty sum field, identical installed and fetched contents are still fetched and
    // replaced.
    QTest::newRow("empty sum never matches")
        << QByteArray("[base]\na.txt=::1\n") << files({{"a.txt", alphaData}}) << files({{"a.txt", alphaData}})
        << QStringList{"base:a.txt"} << QStringList{"base:a.txt"} << QStringList();

    // A product ini with only delete keys compiles, unlike the "no keys" row where neither section
    // has any key.
    QTest::newRow("only obsolete files")
        << QByteArray("[delete]\nold.txt=\n") << files({{"old.txt", "x"}}) << FileMap() << QStringList()
        << QStringList() << QStringList{"old.txt"};
}

void tst_MakeDownloadReplaceList::compile()
{
    QFETCH(QByteArray, ini);
    QFETCH(FileMap, installed);
    QFETCH(FileMap, fetched);
    QFETCH(QStringList, downloads);
    QFETCH(QStringList, replaces);
    QFETCH(QStringList, deletes);

    writeIni(ini);
    writeFiles(m_dirs->appDir(), installed);
    writeFiles(m_config->m_tempDir, fetched);
    // Taken to prove that compiling only reads the app directory and never writes to it.
    const auto before = treeSnapshot(m_dirs->appDir());

    FileSpecifications output;
    // Pre-seeded to show that a successful run replaces the lists rather than appending to them:
    // the stale entry must not appear in the expected deletes.
    output.deletes << QStringLiteral("left over from an earlier compilation");
    MakeDownloadReplaceListFunc func(m_config.get(), output);
    QSignalSpy messages(&func, SIGNAL(message(QString)));
    QVERIFY(func.run());

    QCOMPARE(names(output.downloads), downloads);
    QCOMPARE(names(output.replaces), replaces);
    QCOMPARE(output.deletes, deletes);
    // A file found fetched and verified is listed with its stamp from then, for the install stage.
    QStringList verifiedFetched;
    for (const FileReplaceSpecification &replace : std::as_const(output.replaces)) {
        // A replace whose file was fetched and not listed for a new download is a fetched copy
        // that passed its check. The key is built the same way names() builds it.
        if (fetched.contains(replace.fileName) && !downloads.contains(replace.section + ':' + replace.fileName)) {
            verifiedFetched << replace.fileName;
            QVERIFY(output.hashed.value(replace.fileName)
                    == FileStamp::of(m_config->m_tempDir + QLatin1Char('/') + replace.fileName));
        }
    }
    // The stamp map holds exactly the verified fetched files. It has no entry for downloads or for
    // fetched copies that failed their check.
    QStringList stamped = output.hashed.keys();
    stamped.sort();
    verifiedFetched.sort();
    QCOMPARE(stamped, verifiedFetched);
    // A successful compilation reports exactly one message.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Compiling download and replace list"));
    QCOMPARE(treeSnapshot(m_dirs->appDir()), before);
}

// Checks the record fields that names() hides: the download carries the compressed sum and size,
// while the replace carries both sums, the unpacked size and the unpacked name.
void tst_MakeDownloadReplaceList::recordFields()
{
    const QByteArray gz = gzipBytes(gammaData);
    // The second entry has a size that is not a number; it is still accepted.
    writeIni(QStringLiteral("[base]\nc.gz=%1\n[zeta]\nsub\\b.txt=%2::notanumber\n")
                 .arg(packed(gammaData, QStringLiteral("bin/c.bin")), md5Hex(betaData))
                 .toUtf8());
    FileSpecifications output;
    MakeDownloadReplaceListFunc func(m_config.get(), output);
    QVERIFY(func.run());

    QCOMPARE(output.downloads.size(), 2);
    QCOMPARE(output.replaces.size(), 2);
    const FileDownloadSpecification &download = output.downloads.at(0);
    QCOMPARE(download.section, QStringLiteral("base"));
    QCOMPARE(download.fileName, QStringLiteral("c.gz"));
    QCOMPARE(download.md5, md5Hex(gz));
    QCOMPARE(download.size, quint64(gz.size()));
    const FileReplaceSpecification &replace = output.replaces.at(0);
    QCOMPARE(replace.section, QStringLiteral("base"));
    QCOMPARE(replace.fileName, QStringLiteral("c.gz"));
    QCOMPARE(replace.unzipMd5, md5Hex(gammaData));
    QCOMPARE(replace.unzipSize, quint64(gammaData.size()));
    QCOMPARE(replace.unzipFileName, QStringLiteral("bin/c.bin"));
    QCOMPARE(replace.md5, md5Hex(gz));

    // The unparsable size reads as zero rather than rejecting the line.
    QCOMPARE(output.downloads.at(1).size, quint64(0));
    QCOMPARE(output.replaces.at(1).fileName, QStringLiteral("sub/b.txt"));
    QVERIFY(!output.replaces.at(1).hasUnzip());
    // A plain entry has no unpacked name and a zero unpacked size.
    QCOMPARE(output.replaces.at(1).unzipSize, quint64(0));
    QCOMPARE(output.replaces.at(1).md5, md5Hex(betaData));
}

void tst_MakeDownloadReplaceList::rejects_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("expected");

    // Values take two or five "::"-separated fields; the rows below break this rule or the path
    // rules.
    const QString ok = plain(alphaData);
    const QString invalid = QStringLiteral("Warning: product ini contains invalid line in section %1");
    const QString unsafe = QStringLiteral("Warning: product ini contains unsafe path %1 in section %2");

    // An empty ini column means the product ini is never written at all.
    QTest::newRow("no product ini") << QByteArray() << QStringLiteral("No files in product ini");
    QTest::newRow("no keys") << QByteArray("[base]\n[delete]\n") << QStringLiteral("No files in product ini");
    // "abc::12::" splits into three fields, the last one empty, and is rejected.
    QTest::newRow("three fields") << QByteArray("[base]\nabc=abc::12::\n") << invalid.arg("base");
    // Section [a] sorts before base and its line is valid, so the warning names base, where the
    // bad line is.
    QTest::newRow("one field") << QStringLiteral("[a]\nx=%1\n[base]\ny=abc\n").arg(ok).toUtf8() << invalid.arg("base");
    QTest::newRow("six fields") << QByteArray("[base]\ny=1::2::3::4::5::6\n") << invalid.arg("base");
    // In the ini, %2F in a key reads as '/' and %5C as a literal backslash, while a raw backslash
    // reads as '/'. The paths are checked after this decoding.
    QTest::newRow("parent component in key")
        << QStringLiteral("[base]\n..%2Fevil=%1\n").arg(ok).toUtf8() << unsafe.arg("../evil", "base");
    QTest::newRow("parent component inside key")
        << QStringLiteral("[base]\nsub\\..\\..\\evil=%1\n").arg(ok).toUtf8() << unsafe.arg("sub/../../evil", "base");
    QTest::newRow("absolute key")
        << QStringLiteral("[base]\n%2Fetc%2Fevil=%1\n").arg(ok).toUtf8() << unsafe.arg("/etc/evil", "base");
    QTest::newRow("backslash in key")
        << QStringLiteral("[base]\nsub%5Cevil=%1\n").arg(ok).toUtf8() << unsafe.arg("sub\\evil", "base");
    QTest::newRow("unpacked name escapes")
        << QStringLiteral("[base]\nc.gz=%1::1::%1::1::../../evil\n").arg(md5Hex(alphaData)).toUtf8()
        << unsafe.arg("../../evil", "base");
    QTest::newRow("absolute unpacked name")
        << QStringLiteral("[base]\nc.gz=%1::1::%1::1::/tmp/evil\n").arg(md5Hex(alphaData)).toUtf8()
        << unsafe.arg("/tmp/evil", "base");
    // An empty unpacked name is reported as unsafe, with an empty path in the message.
    QTest::newRow("empty unpacked name")
        << QStringLiteral("[base]\nc.gz=%1::1::%1::1::\n").arg(md5Hex(alphaData)).toUtf8() << unsafe.arg("", "base");
    // Names the staging uses are refused: a last component starting with "_new_" or "_old_", and
    // update.lock. This applies in any directory, in unpacked names and in the delete section.
    const QString reserved = QStringLiteral("Warning: product ini contains reserved name %1 in section %2");
    QTest::newRow("staged name as key")
        << QStringLiteral("[base]\na.txt=%1\n_new_a.txt=%1\n").arg(ok).toUtf8() << reserved.arg("_new_a.txt", "base");
    QTest::newRow("set-aside name in a directory")
        << QStringLiteral("[base]\nsub\\_old_b.so=%1\n").arg(ok).toUtf8() << reserved.arg("sub/_old_b.so", "base");
    QTest::newRow("reserved unpacked name")
        << QStringLiteral("[base]\nc.gz=%1::1::%1::1::bin/_old_c.bin\n").arg(md5Hex(alphaData)).toUtf8()
        << reserved.arg("bin/_old_c.bin", "base");
    QTest::newRow("the installation lock")
        << QStringLiteral("[base]\nupdate.lock=%1\n").arg(ok).toUtf8() << reserved.arg("update.lock", "base");
    QTest::newRow("reserved delete key")
        << QStringLiteral("[base]\na.txt=%1\n[delete]\n_old_update=\n").arg(ok).toUtf8()
        << reserved.arg("_old_update", "delete");
    QTest::newRow("delete key escapes")
        << QStringLiteral("[base]\na.txt=%1\n[delete]\n..%2F..%2Fvictim=\n").arg(ok).toUtf8()
        << unsafe.arg("../../victim", "delete");
}

void tst_MakeDownloadReplaceList::rejects()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, expected);

    // Writing nothing leaves the product ini absent for the "no product ini" row.
    if (!ini.isEmpty())
        writeIni(ini);
    // The escaping names must not be acted on even when their targets exist.
    QVERIFY(TestDirs::writeFile(m_dirs->tempDir() + QStringLiteral("/victim"), "keep"));

    FileSpecifications output;
    MakeDownloadReplaceListFunc func(m_config.get(), output);
    QSignalSpy messages(&func, SIGNAL(message(QString)));
    // Any rejected line makes the run return false, and the last message says why.
    QVERIFY(!func.run());
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().at(0).toString(), expected);
    // Entries read before the bad line were never checked: no list may name them.
    QVERIFY(output.downloads.isEmpty());
    QVERIFY(output.replaces.isEmpty());
}

// The skipped column lists the delete keys that name installed directories; each must produce one
// skip message.
void tst_MakeDownloadReplaceList::deleteSection_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<FileMap>("installed");
    QTest::addColumn<QStringList>("deletes");
    QTest::addColumn<QStringList>("skipped");

    // Both olddir paths exist only as directories, created by writing a file inside them.
    const FileMap tree = files({{"old.txt", "x"}, {"olddir/inner.txt", "kept"}, {"sub/olddir/inner.txt", "kept"}});
    // The trailing slash is dropped, so "old.txt/" lists old.txt.
    QTest::newRow("trailing slash names the same path")
        << QByteArray("[delete]\nold.txt%2F=\n") << tree << QStringList{"old.txt"} << QStringList();
    // The top-level and nested directories are both skipped, with or without a trailing slash,
    // while the file beside them is still listed.
    QTest::newRow("directories are skipped")
        << QByteArray("[delete]\nold.txt=\nolddir=\nsub\\olddir%2F=\n") << tree << QStringList{"old.txt"}
        << QStringList{"olddir", "sub/olddir"};
    // A name with a trailing slash that is not installed is neither listed nor reported.
    QTest::newRow("directory with trailing slash, not installed")
        << QByteArray("[delete]\ngone%2F=\nold.txt=\n") << tree << QStringList{"old.txt"} << QStringList();
}

// A "delete" entry names a file; one naming a directory is skipped, never refused whole.
void tst_MakeDownloadReplaceList::deleteSection()
{
    QFETCH(QByteArray, ini);
    QFETCH(FileMap, installed);
    QFETCH(QStringList, deletes);
    QFETCH(QStringList, skipped);

    writeIni(ini);
    writeFiles(m_dirs->appDir(), installed);
    FileSpecifications output;
    MakeDownloadReplaceListFunc func(m_config.get(), output);
    QSignalSpy messages(&func, SIGNAL(message(QString)));
    QVERIFY(func.run());
    QCOMPARE(output.deletes, deletes);
    // Exactly the compile message, then one skip message per directory in ini order.
    QStringList expected{QStringLiteral("Compiling download and replace list")};
    for (const QString &dir : std::as_const(skipped))
        expected << QStringLiteral("Skipping directory %1 in the delete section").arg(dir);
    QCOMPARE(spyTexts(messages), expected);
}

// The files are hashed on several threads at once; the big ones first in the product ini
// finish last, and the lists must still come out in the product ini's order.
void tst_MakeDownloadReplaceList::manyEntriesKeepIniOrder()
{
    // The entries cycle through four cases by i % 4, so each case occurs 16 times.
    const int count = 64;
    QByteArray ini = "[base]\n";
    QStringList downloads, replaces, deletes;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        // The number prefix makes each content unique. The first eight entries, one of each case
        // twice, are 3,000,000 bytes.
        const QByteArray content = QByteArray::number(i) + QByteArray(i < 8 ? 3000000 : 10 + i, char('a' + i % 26));
        ini += name.toUtf8() + '=' + plain(content).toUtf8() + '\n';
        switch (i % 4) {
        case 0: // current; an interrupted run left copies beside some
            QVERIFY(TestDirs::writeFile(m_dirs->appFile(name), content));
            // Leftover staged copies beside a current file are listed for deletion even though the
            // delete section does not name them. Every entry with i % 16 == 0 has both kinds,
            // "_old_" listed first.
            if (i % 8 == 0) {
                QVERIFY(TestDirs::writeFile(m_dirs->appFile("_old_" + name), stale));
                deletes << "_old_" + name;
            }
            if (i % 16 == 0) {
                // A "_new_" copy is listed even when its content equals the current file.
                QVERIFY(TestDirs::writeFile(m_dirs->appFile("_new_" + name), content));
                deletes << "_new_" + name;
            }
            break;
        case 1: // outdated, the new one already fetched
            QVERIFY(TestDirs::writeFile(m_dirs->appFile(name), stale));
            QVERIFY(TestDirs::writeFile(m_config->m_tempDir + QLatin1Char('/') + name, content));
            replaces << "base:" + name;
            break;
        case 2: // outdated, a broken copy fetched
            QVERIFY(TestDirs::writeFile(m_dirs->appFile(name), stale));
            QVERIFY(TestDirs::writeFile(m_config->m_tempDir + QLatin1Char('/') + name, stale));
            replaces << "base:" + name;
            downloads << "base:" + name;
            break;
        default: // new
            replaces << "base:" + name;
            downloads << "base:" + name;
            break;
        }
    }
    ini += "[delete]\nobsolete.txt=\n";
    QVERIFY(TestDirs::writeFile(m_dirs->appFile("obsolete.txt"), "x"));
    // The delete-section entry comes before the leftovers found beside the listed files.
    deletes.prepend(QStringLiteral("obsolete.txt"));
    writeIni(ini);

    FileSpecifications output;
    MakeDownloadReplaceListFunc func(m_config.get(), output);
    QSignalSpy progress(&func, SIGNAL(progress(qreal)));
    QVERIFY(func.run());
    QCOMPARE(names(output.downloads), downloads);
    QCOMPARE(names(output.replaces), replaces);
    QCOMPARE(output.deletes, deletes);
    // One step per entry, the delete entry included, rising to the whole.
    QCOMPARE(progress.size(), count + 1);
    // The i-th report is (i + 1) / 65, e.g. the first is about 0.0154 and the last is 1.
    for (int i = 0; i < progress.size(); ++i)
        QVERIFY(qAbs(progress.at(i).at(0).toReal() - qreal(i + 1) / (count + 1)) < 1e-9);
    // The records stay whole through the narrowing.
    for (const FileDownloadSpecification &download : std::as_const(output.downloads))
        QCOMPARE(download.md5.size(), 32);
}

void tst_MakeDownloadReplaceList::taskHandsOverListsWithProgress()
{
    // a.txt and c.txt share one content; b.txt is installed and current, and old.txt is to be
    // deleted.
    writeIni(QStringLiteral("[base]\na.txt=%1\nb.txt=%2\nc.txt=%1\n[delete]\nold.txt=\n")
                 .arg(plain(alphaData), plain(betaData))
                 .toUtf8());
    QVERIFY(TestDirs::writeFile(m_dirs->appFile("b.txt"), betaData));
    QVERIFY(TestDirs::writeFile(m_dirs->appFile("old.txt"), "obsolete"));
    // c.txt was fetched by an earlier run; a.txt has a stamp from before that is stale now.
    const QString fetched = m_config->m_tempDir + QStringLiteral("/c.txt");
    QVERIFY(TestDirs::writeFile(fetched, alphaData));
    m_config->m_hashedFiles.insert(QStringLiteral("a.txt"), FileStamp::of(fetched));

    FileSpecifications target;
    // The task's share of the overall progress is 0.05, and every report is scaled to it.
    MakeDownloadReplaceListTaskSpecification task(m_config.get(), target, nullptr, 0.05);
    QSignalSpy progress(&task, SIGNAL(updateProgress(qreal)));
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification*)));
    task.execute();
    // The task runs asynchronously: right after execute the target is still empty and is filled
    // only by the time finished is emitted.
    QVERIFY(target.replaces.isEmpty());
    QVERIFY(finished.wait(10000));

    // a.txt is not fetched, so its old stamp does not exempt it from a download. c.txt's fetched
    // copy matches, so it is only replaced.
    QCOMPARE(names(target.downloads), QStringList{"base:a.txt"});
    QCOMPARE(names(target.replaces), (QStringList{"base:a.txt", "base:c.txt"}));
    QCOMPARE(target.deletes, QStringList{"old.txt"});
    // What the install stage may move is what this compilation verified, and only that.
    QCOMPARE(m_config->m_hashedFiles.keys(), QStringList{"c.txt"});
    QVERIFY(m_config->m_hashedFiles.value(QStringLiteral("c.txt")) == FileStamp::of(fetched));

    // One report per entry (entries done over entries in total), then the finish.
    QList<qreal> values;
    for (const auto &args : progress)
        values << args.at(0).toReal();
    QCOMPARE(values.size(), 5);
    // Four entries, three in base and one delete, give 0.0125, 0.025, 0.0375 and 0.05, followed by
    // a fifth report of exactly 0.05 at the finish.
    for (int i = 0; i < 4; ++i)
        QVERIFY2(qAbs(values.at(i) - 0.05 * (i + 1) / 4) < 1e-9, qPrintable(QString::number(values.at(i))));
    QCOMPARE(values.last(), 0.05);
}

void tst_MakeDownloadReplaceList::failedTaskKeepsTarget()
{
    // b.txt has three fields, so the compilation fails after a.txt was read.
    writeIni(QStringLiteral("[base]\na.txt=%1\nb.txt=abc::12::\n").arg(plain(alphaData)).toUtf8());
    FileSpecifications target;
    // Unlike a successful run, a failed task must leave the target as it was, this marker
    // included.
    target.deletes << QStringLiteral("marker");

    MakeDownloadReplaceListTaskSpecification task(m_config.get(), target, nullptr, 1.0);
    QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification*)));
    QSignalSpy messages(&task, SIGNAL(message(QString)));
    task.execute();
    // A failed compilation ends the task through canceled, not finished, within ten seconds.
    QVERIFY(canceled.wait(10000));
    QCOMPARE(task.state(), TaskSpecification::TaskErrorCanceled);
    QVERIFY(target.downloads.isEmpty());
    QVERIFY(target.replaces.isEmpty());
    QCOMPARE(target.deletes, QStringList{"marker"});
    // The task passes the compilation's warning on as its last message.
    QCOMPARE(messages.last().at(0).toString(),
             QStringLiteral("Warning: product ini contains invalid line in section base"));
}

CORVANE_TEST_MAIN(tst_MakeDownloadReplaceList)
#include "tst_makedownloadreplacelist.moc"

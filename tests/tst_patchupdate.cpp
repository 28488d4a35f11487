// Whole runs from release 12 to 13 where 13 offers binary patches from 12: patches are used
// only when everything about them holds, and the installation comes out the same either way.
#include "configuration.h"
#include "deltawriter.h"
#include "fakehttpserver.h"
#include "maintaskspecification.h"
#include "mirrors.h"
#include "patchindex.h"
#include "pipelinerelease.h"
#include "releasefixture.h"
#include "releasestatement.h"
#include "statementkey.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "tomcryptutil.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

namespace {

using Tree = QMap<QString, QByteArray>;

// The bytes are pseudo-random but fixed by the seed, so every build of a release yields identical
// files, and random content cannot be made smaller except by a patch against a matching base.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data)
        c = char(rng.generate());
    return data;
}

QByteArray edited(QByteArray data, int at, const QByteArray &text)
{
    // replace overwrites text.size() bytes in place, so the size is kept: big.bin stays 80000
    // bytes with "thirteen" at offset 5000.
    data.replace(at, text.size(), text);
    return data;
}

// twins: a second entry with big.bin's bytes in both releases, so both take one patch.
Tree release12(bool twins = false)
{
    Tree tree{{"data/big.bin", noise(80000, 1)}, {"lib/libx.so", noise(60000, 2)}, {"readme.txt", "twelve\n"}};
    if (twins)
        tree.insert("data/twin.bin", tree.value("data/big.bin"));
    return tree;
}

Tree release13(bool twins = false)
{
    // Release 13 is built from the twin-less release 12 with small in-place edits, so each big
    // file has a small patch from its old bytes, while readme.txt is rewritten whole.
    const Tree old = release12();
    Tree tree{{"data/big.bin", edited(old.value("data/big.bin"), 5000, "thirteen")},
              {"lib/libx.so", edited(old.value("lib/libx.so"), 100, "13")},
              {"readme.txt", "thirteen\n"}};
    if (twins)
        tree.insert("data/twin.bin", tree.value("data/big.bin"));
    return tree;
}

Tree installedTree(const QString &root)
{
    Tree tree;
    // Hidden files are included and every file under root is keyed by its relative path, so any
    // leftover file in the installation makes the later comparison with the expected tree fail.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path), TestDirs::readFile(path));
    }
    return tree;
}

// Updates to release 13 from the one mirror; true when the run finished.
bool runUpdate(TestDirs &dirs, Configuration *config, FakeHttpServer &mirror, bool usePatches, QString *log)
{
    const QString list = dirs.tempDir() + "/mirrors.ini";
    Mirrors mirrors;
    // The mirror list names only this server, so every request in a run goes to it and its request
    // counts are complete.
    if (!PipelineRelease::writeMirrorsIni(list, {mirror.baseUrl()}) || !mirrors.initDefault(list, 13))
        return false;
    QNetworkAccessManager manager;
    MainTaskSpecification task(&manager, &mirrors, config, nullptr, 1.0, usePatches);
    QSignalSpy messages(&task, SIGNAL(message(QString)));
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification*)));
    task.execute();
    // The run ends on either signal or after 60 s; it counts as finished only if finished fired,
    // and fired once.
    const bool ended = QTest::qWaitFor([&] { return finished.size() + canceled.size() > 0; }, 60000);
    *log = spyTexts(messages).join('\n');
    return ended && finished.size() == 1;
}

} // namespace

class tst_PatchUpdate : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before any test function.
    void initTestCase() { crypt_init(); }
    void run_data();
    void run();
    void speedLimitHolds_data();
    void speedLimitHolds();
    void releaseToolKeepsProductIni();
    void indexValues_data();
    void indexValues();
};

void tst_PatchUpdate::run_data()
{
    // The scenario selects what run() breaks before updating; the empty string breaks nothing.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("usePatches");   // the updater asks for patches at all
    QTest::addColumn<QStringList>("patched"); // files made from patches
    QTest::addColumn<QString>("logLine");

    const QStringList both{"data/big.bin", "lib/libx.so"};
    // libx.so matches the "*.so" pack pattern, so it is served packed as lib/libx.so.gz, which
    // makes it the packed entry here.
    QTest::newRow("base matches: plain and packed entries patched")
        << "" << true << both << "Patching data/big.bin (";
    // An installed file that matches no base gets the whole file, and the other entry is still
    // patched.
    QTest::newRow("installed file differs from every base")
        << "installed big.bin changed" << true << QStringList{"lib/libx.so"} << "Patching lib/libx.so";
    QTest::newRow("release without a patch index") << "no index" << true << QStringList()
                                                   << "No patch index for this release";
    // An index without a signature gives the same log line as no index at all.
    QTest::newRow("unsigned patch index") << "no index signature" << true << QStringList()
                                          << "No patch index for this release";
    // The text is changed but not signed again, so verification fails.
    QTest::newRow("tampered patch index") << "tampered index" << true << QStringList()
                                          << "Patch index does not verify";
    // The mirror that lacks one patch answers no more patch requests; its whole files still count.
    QTest::newRow("patch 404s") << "patch missing" << true << QStringList()
                                << "Patch for data/big.bin not used, fetching the whole file";
    QTest::newRow("corrupt patch") << "patch corrupt" << true << QStringList{"data/big.bin"}
                                   << "Patch for lib/libx.so not used, fetching the whole file";
    QTest::newRow("signed patch that makes other bytes")
        << "patch makes other bytes" << true << QStringList{"lib/libx.so"}
        << "Patch for data/big.bin not used, fetching the whole file";
    // A complete patch already in the temp directory is used without fetching it again.
    QTest::newRow("patch left by an interrupted session") << "patch already fetched" << true << both
                                                          << "Patching data/big.bin";
    // The kept first half is continued by a range request, as any transfer is.
    QTest::newRow("patch half fetched by an interrupted session")
        << "patch half fetched" << true << both << "Resuming";
    // The mirror is not blamed for a spoilt kept half: the patch comes again, whole.
    QTest::newRow("spoilt half of a patch from an interrupted session")
        << "patch half fetched spoilt" << true << both
        << "md5 sum for the patch of data/big.bin failed after resuming, fetching the patch again";
    const QStringList all{"data/big.bin", "data/twin.bin", "lib/libx.so"};
    QTest::newRow("two entries share one patch") << "twins" << true << all << "Patching data/twin.bin (";
    QTest::newRow("a patch two entries share, left by an interrupted session")
        << "twins patch already fetched" << true << all << "Patching data/twin.bin (";
    // With patches turned off, both files come whole and the index is never requested.
    QTest::newRow("updater without patches") << "" << false << QStringList() << "Downloading files";
    // An updater that requires release statements takes only the index its statement names.
    QTest::newRow("strict: index the statement names") << "strict" << true << both << "Patching data/big.bin (";
    QTest::newRow("strict: index signed with the product key, other than the statement names")
        << "strict tampered index" << true << QStringList()
        << "Patch index is not the one the release statement names";
    QTest::newRow("strict: statement that names no index")
        << "strict statement without index" << true << QStringList()
        << "Patch index is not the one the release statement names";
}

void tst_PatchUpdate::run()
{
    QFETCH(QString, scenario);
    QFETCH(bool, usePatches);
    QFETCH(QStringList, patched);
    QFETCH(QString, logLine);
    // Both flags come from the scenario prefix, so every "twins..." or "strict..." row gets the
    // same setup.
    const bool twins = scenario.startsWith("twins");
    const bool strict = scenario.startsWith("strict");
    // The fixed seed gives the same statement key on every run; only strict runs give its public
    // key to the updater and sign with it.
    const StatementKey statementKey = StatementKey::fromSeed(QByteArray(32, '\x01'));

    TestDirs dirs;
    QVERIFY(dirs.isValid());
    std::unique_ptr<Configuration> config = stageConfiguration(dirs);
    QVERIFY(config);
    config->m_clientVersion = 13;
    if (strict)
        config->m_statementKeys = {statementKey.publicKey()};

    const QString root = dirs.tempDir() + "/mirror";
    ReleaseFixture::Options options;
    options.pack = {"*.so"};
    if (strict)
        options.statementKey = &statementKey;
    const ReleaseFixture::Release old = ReleaseFixture::build(root, 12, release12(twins), options);
    QVERIFY2(old.ok, qPrintable(old.error));
    // Naming release 12's directory makes the build of 13 write patches against it, unless the
    // scenario wants no index.
    options.previous = old.versionDir;
    options.writePatches = scenario != "no index";
    const ReleaseFixture::Release next = ReleaseFixture::build(root, 13, release13(twins), options);
    QVERIFY2(next.ok, qPrintable(next.error));

    // The index sits next to release 13's files and is named after the client type.
    const QString indexPath = next.versionDir + "/" + PatchIndex::fileName(config->m_clientType);
    PatchIndex index;
    QVERIFY(index.read(indexPath) || scenario == "no index");
    // The first patch listed under "section/key" is used, or an empty Patch when the key is
    // absent, so for "no index" the paths stay empty.
    const auto patchOf = [&](const QString &section, const QString &key) {
        const auto it = index.m_entries.constFind(section + "/" + key);
        return it == index.m_entries.constEnd() ? PatchIndex::Patch() : it->first();
    };
    const PatchIndex::Patch bigPatch = patchOf("client", "data/big.bin");
    // The packed entry is indexed under its packed name, lib/libx.so.gz.
    const PatchIndex::Patch libPatch = patchOf("client", "lib/libx.so.gz");
    if (scenario != "no index")
        QVERIFY(!bigPatch.path.isEmpty() && !libPatch.path.isEmpty());

    // The installation starts as release 12 exactly, so each installed file matches its patch
    // base.
    const Tree installed12 = release12(twins);
    for (auto it = installed12.cbegin(); it != installed12.cend(); ++it)
        QVERIFY(TestDirs::writeFile(dirs.appFile(it.key()), it.value()));
    if (scenario == "installed big.bin changed")
        QVERIFY(TestDirs::writeFile(dirs.appFile("data/big.bin"), noise(80000, 9)));
    if (scenario == "no index signature")
        QVERIFY(QFile::remove(indexPath + ".sig"));
    if (scenario == "strict statement without index") {
        // The statement of the same release built without patches: valid in every other way.
        options.writePatches = false;
        const ReleaseFixture::Release plain = ReleaseFixture::build(dirs.tempDir() + "/plain", 13, release13(), options);
        QVERIFY2(plain.ok, qPrintable(plain.error));
        const QString name = "/" + ReleaseStatement::fileName(config->m_clientType);
        // The release now carries a statement that is valid in every other way but names no index.
        QVERIFY(QFile::remove(next.versionDir + name) && QFile::copy(plain.versionDir + name, next.versionDir + name));
    }
    // The changed index is signed again with the product key, so only the statement check can
    // reject it.
    if (scenario == "strict tampered index") {
        QByteArray text = TestDirs::readFile(indexPath);
        text.replace(bigPatch.md5.toLatin1(), QByteArray(32, '0'));
        QVERIFY(TestDirs::writeFile(indexPath, text));
        QVERIFY(ReleaseFixture::signFile(indexPath));
    }
    if (scenario == "tampered index") {
        QByteArray text = TestDirs::readFile(indexPath);
        text.replace(bigPatch.md5.toLatin1(), QByteArray(32, '0'));
        QVERIFY(TestDirs::writeFile(indexPath, text));
    }
    if (scenario == "patch missing")
        QVERIFY(QFile::remove(next.versionDir + "/" + bigPatch.path));
    if (scenario == "patch corrupt") {
        QByteArray bytes = TestDirs::readFile(next.versionDir + "/" + libPatch.path);
        // Flipping every bit of the middle byte spoils the patch's sum while keeping its size.
        bytes[bytes.size() / 2] = char(~bytes.at(bytes.size() / 2));
        QVERIFY(TestDirs::writeFile(next.versionDir + "/" + libPatch.path, bytes));
    }
    if (scenario == "patch makes other bytes") {
        // A well-formed patch from big.bin's base to other bytes, listed (and signed) as
        // big.bin's: it applies cleanly and gives a file the product ini does not name.
        const QString other = dirs.tempDir() + "/other.bin";
        QVERIFY(TestDirs::writeFile(other, edited(installed12.value("data/big.bin"), 7000, "other")));
        const QString patchFile = next.versionDir + "/" + bigPatch.path;
        // DeltaWriter is given the installed big.bin as the base and other.bin as the result.
        QFile::remove(patchFile);
        QString error;
        QVERIFY2(DeltaWriter::write(dirs.appFile("data/big.bin"), other, patchFile, &error), qPrintable(error));
        const QByteArray bytes = TestDirs::readFile(patchFile);
        QByteArray text = TestDirs::readFile(indexPath);
        // The index's "md5::size" pair for big.bin is swapped for the new patch's, so size, sum
        // and signature all hold and only the patched result is wrong.
        text.replace(bigPatch.md5.toLatin1() + "::" + QByteArray::number(bigPatch.size),
                     ReleaseFixture::md5Hex(bytes) + "::" + QByteArray::number(bytes.size()));
        QVERIFY(TestDirs::writeFile(indexPath, text));
        QVERIFY(ReleaseFixture::signFile(indexPath));
    }
    if (scenario == "patch already fetched" || scenario == "twins patch already fetched") {
        // A complete copy of the patch in the updater's temp directory stands for one left by an
        // earlier session.
        QVERIFY(TestDirs::writeFile(config->m_tempDir + "/" + bigPatch.path,
                                    TestDirs::readFile(next.versionDir + "/" + bigPatch.path)));
    }

    qint64 keptBytes = 0;
    if (scenario.startsWith("patch half fetched")) {
        const QByteArray bytes = TestDirs::readFile(next.versionDir + "/" + bigPatch.path);
        // Half the patch is kept; for example, a 1000-byte patch keeps 500 bytes and must be asked
        // for from "bytes=500-".
        keptBytes = bytes.size() / 2;
        QVERIFY(keptBytes > 0);
        QByteArray kept = bytes.left(keptBytes);
        if (scenario.endsWith("spoilt"))
            kept[0] = char(~kept.at(0));
        QVERIFY(TestDirs::writeFile(config->m_tempDir + "/" + bigPatch.path, kept));
    }

    // One mirror: a patch or index it lacks must not cost it the whole files.
    FakeHttpServer mirror(root);
    QVERIFY(mirror.listen());
    QString log;
    QVERIFY2(runUpdate(dirs, config.get(), mirror, usePatches, &log), qPrintable(log));
    QVERIFY2(log.contains(logLine), qPrintable(log));

    // The installation is release 13 exactly, however it was made.
    Tree expected = release13(twins);
    // Patched or fetched whole, the installation must equal release 13 byte for byte, with no
    // extra files.
    QCOMPARE(installedTree(dirs.appDir()), expected);

    // These are the mirror paths of the whole files; the packed library is fetched as its .gz.
    QMap<QString, QString> wholePath{{"data/big.bin", "/13/client/data/big.bin"},
                                     {"lib/libx.so", "/13/client/lib/libx.so.gz"}};
    if (twins)
        wholePath.insert("data/twin.bin", "/13/client/data/twin.bin");
    for (auto it = wholePath.cbegin(); it != wholePath.cend(); ++it) {
        const bool isPatched = patched.contains(it.key());
        // A patched entry never fetches its whole file, and any other entry fetches it exactly
        // once.
        QVERIFY2(mirror.requestCount(it.value()) == (isPatched ? 0 : 1), qPrintable(it.key() + "\n" + log));
    }
    if (!patched.isEmpty())
        QVERIFY2(log.contains(QString("%1 of %2 files patched").arg(patched.size()).arg(wholePath.size() + 1)),
                 qPrintable(log));
    // Each entry fetches its own copy of a shared patch, unless a session left one.
    const int patchRequests = scenario == "patch already fetched"            ? 0
                              : scenario == "twins"                          ? 2
                              : scenario == "patch half fetched spoilt"      ? 2
                                                                             : 1;
    if (patched.contains("data/big.bin"))
        QVERIFY2(mirror.requestCount("/13/" + bigPatch.path) == patchRequests, qPrintable(log));
    // An updater without patches never requests the index.
    if (!usePatches)
        QCOMPARE(mirror.requestCount("/13/client_linux_x86.patches.ini"), 0);
    if (scenario == "patch half fetched") {
        const QStringList paths = mirror.requestedPaths();
        const QList<QByteArray> ranges = mirror.requestedRanges();
        const qsizetype at = paths.indexOf("/13/" + bigPatch.path);
        QVERIFY2(at >= 0 && paths.count("/13/" + bigPatch.path) == 1, qPrintable(paths.join('\n')));
        // The only request for the patch is a range starting at the kept size.
        QCOMPARE(ranges.at(at), "bytes=" + QByteArray::number(keptBytes) + "-");
    }
}

// The player's speed limit holds for a patch, and for the whole file fetched after a patch
// failed, as for any file (the bucket's first tenth of a second comes at once).
void tst_PatchUpdate::speedLimitHolds_data()
{
    QTest::addColumn<bool>("patchMissing");
    QTest::addColumn<int>("maxSpeed"); // KB/s
    QTest::newRow("patch") << false << 50;
    QTest::newRow("whole file after the patch 404s") << true << 200;
}

void tst_PatchUpdate::speedLimitHolds()
{
    QFETCH(bool, patchMissing);
    QFETCH(int, maxSpeed);

    TestDirs dirs;
    QVERIFY(dirs.isValid());
    std::unique_ptr<Configuration> config = stageConfiguration(dirs);
    QVERIFY(config);
    config->m_clientVersion = 13;
    // The limit is in KB/s and is counted at 1000 bytes per KB in the check below.
    config->m_maxSpeed = maxSpeed;

    // The last quarter of the file is new bytes that no coder can shrink: the patch carries them.
    const QByteArray old = noise(256000, 3);
    // 192000 + 64000 = 256000, so the file keeps its size and its last quarter is new noise.
    const QByteArray next = QByteArray(old).replace(192000, 64000, noise(64000, 4));
    const QString root = dirs.tempDir() + "/mirror";
    const ReleaseFixture::Release r12 = ReleaseFixture::build(root, 12, {{"data/big.bin", old}}, ReleaseFixture::Options());
    QVERIFY2(r12.ok, qPrintable(r12.error));
    ReleaseFixture::Options options;
    options.previous = r12.versionDir;
    const ReleaseFixture::Release r13 = ReleaseFixture::build(root, 13, {{"data/big.bin", next}}, options);
    QVERIFY2(r13.ok, qPrintable(r13.error));
    PatchIndex index;
    QVERIFY(index.read(r13.versionDir + "/" + PatchIndex::fileName(config->m_clientType)));
    // The patch is looked up by section, key and the MD5 of the installed base.
    const PatchIndex::Patch *patch = index.find("client", "data/big.bin", ReleaseFixture::md5Hex(old));
    // The patch must carry the 64000 new bytes, so it is larger than 60000.
    QVERIFY(patch && patch->size > 60000);
    if (patchMissing)
        QVERIFY(QFile::remove(r13.versionDir + "/" + patch->path));
    QVERIFY(TestDirs::writeFile(dirs.appFile("data/big.bin"), old));

    FakeHttpServer mirror(root);
    QVERIFY(mirror.listen());
    QElapsedTimer clock;
    clock.start();
    QString log;
    QVERIFY2(runUpdate(dirs, config.get(), mirror, true, &log), qPrintable(log));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(TestDirs::readFile(dirs.appFile("data/big.bin")), next);

    const qint64 fetched = patchMissing ? next.size() : qint64(patch->size);
    // This is the time at the limit minus 100 ms for the bucket's first tenth of a second; for
    // example, 256000 bytes at 200 KB/s gives 1280 - 100 = 1180 ms.
    const qint64 floorMs = fetched * 1000 / (qint64(maxSpeed) * 1000) - 100;
    // Only 90 % of the floor is required, which is 1062 ms in that example.
    QVERIFY2(elapsed >= floorMs * 9 / 10, qPrintable(QString("%1 ms for %2 bytes").arg(elapsed).arg(fetched)));
}

void tst_PatchUpdate::releaseToolKeepsProductIni()
{
    // The product ini is the same with patches or without: updaters that never read the
    // index see the release they always saw.
    TestDirs dirs;
    ReleaseFixture::Options options;
    options.pack = {"*.so"};
    const ReleaseFixture::Release old = ReleaseFixture::build(dirs.tempDir() + "/a", 12, release12(), options);
    QVERIFY(old.ok);
    options.previous = old.versionDir;
    const ReleaseFixture::Release with = ReleaseFixture::build(dirs.tempDir() + "/a", 13, release13(), options);
    options.writePatches = false;
    // The release without patches is built in another root, so its files cannot overlap the first
    // build's.
    const ReleaseFixture::Release without = ReleaseFixture::build(dirs.tempDir() + "/b", 13, release13(), options);
    QVERIFY(with.ok && without.ok);
    QCOMPARE(TestDirs::readFile(with.productIniPath), TestDirs::readFile(without.productIniPath));
    QVERIFY(QFile::exists(with.versionDir + "/client_linux_x86.patches.ini.sig"));
    QVERIFY(!QFile::exists(without.versionDir + "/client_linux_x86.patches.ini"));

    // Only patches smaller than half the file are kept: readme.txt changed but is tiny.
    PatchIndex index;
    QVERIFY(index.read(with.versionDir + "/client_linux_x86.patches.ini"));
    // Two patches are kept, for big.bin and libx.so.
    QCOMPARE(index.patchCount(), 2);
    QVERIFY(index.bases("client", "readme.txt").isEmpty());
    // The base is the MD5 of the unpacked release 12 library, while the key is its packed name.
    const QString base = ReleaseFixture::md5Hex(release12().value("lib/libx.so"));
    const PatchIndex::Patch *lib = index.find("client", "lib/libx.so.gz", base);
    QVERIFY(lib);
    // The size recorded in the index is the size of the patch file on disk.
    QCOMPARE(QFileInfo(with.versionDir + "/" + lib->path).size(), qint64(lib->size));
}

void tst_PatchUpdate::indexValues_data()
{
    // Each patch is four "::"-separated fields: base MD5, path, patch MD5 and size.
    const QString a(32, 'a'), b(32, 'B'), c(32, 'c');
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("bases"); // bases kept, in order
    QTest::newRow("one patch") << a + "::patches/x.patch::" + c + "::12" << QStringList{a};
    QTest::newRow("two earlier releases") << a + "::p/1::" + c + "::1::" + b + "::p/2::" + c + "::2"
                                          << QStringList{a, b.toLower()};
    // A trailing incomplete group is dropped, and the complete group before it is still kept.
    QTest::newRow("a group cut short is left out") << a + "::p/1::" + c + "::1::" + b + "::p/2"
                                                   << QStringList{a};
    // A group with a bad field gives no patch, here leaving nothing.
    QTest::newRow("path leaving the version directory") << a + "::../../etc/passwd::" + c + "::1"
                                                        << QStringList();
    QTest::newRow("absolute path") << a + "::/tmp/x::" + c + "::1" << QStringList();
    QTest::newRow("sum that is not MD5") << "abc::p/1::" + c + "::1" << QStringList();
    QTest::newRow("size that is not a number") << a + "::p/1::" + c + "::many" << QStringList();
}

void tst_PatchUpdate::indexValues()
{
    QFETCH(QString, value);
    QFETCH(QStringList, bases);
    QStringList kept;
    // Bases are collected in the order parseValue returns the patches.
    for (const PatchIndex::Patch &p : PatchIndex::parseValue(value))
        kept << p.baseMd5;
    QCOMPARE(kept, bases);
}

CORVANE_TEST_MAIN(tst_PatchUpdate)
#include "tst_patchupdate.moc"

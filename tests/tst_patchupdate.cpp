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
    data.replace(at, text.size(), text);
    return data;
}

Tree release12()
{
    return {{"data/big.bin", noise(80000, 1)}, {"lib/libx.so", noise(60000, 2)}, {"readme.txt", "twelve\n"}};
}

Tree release13()
{
    const Tree old = release12();
    return {{"data/big.bin", edited(old.value("data/big.bin"), 5000, "thirteen")},
            {"lib/libx.so", edited(old.value("lib/libx.so"), 100, "13")},
            {"readme.txt", "thirteen\n"}};
}

Tree installedTree(const QString &root)
{
    Tree tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path), TestDirs::readFile(path));
    }
    return tree;
}

} // namespace

class tst_PatchUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { crypt_init(); }
    void run_data();
    void run();
    void releaseToolKeepsProductIni();
    void indexValues_data();
    void indexValues();
};

void tst_PatchUpdate::run_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("usePatches");   // the updater asks for patches at all
    QTest::addColumn<QStringList>("patched"); // files made from patches
    QTest::addColumn<QString>("logLine");

    const QStringList both{"data/big.bin", "lib/libx.so"};
    QTest::newRow("base matches: plain and packed entries patched")
        << "" << true << both << "Patching data/big.bin (";
    QTest::newRow("installed file differs from every base")
        << "installed big.bin changed" << true << QStringList{"lib/libx.so"} << "Patching lib/libx.so";
    QTest::newRow("release without a patch index") << "no index" << true << QStringList()
                                                   << "No patch index for this release";
    QTest::newRow("unsigned patch index") << "no index signature" << true << QStringList()
                                          << "No patch index for this release";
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
    QTest::newRow("patch left by an interrupted session") << "patch already fetched" << true << both
                                                          << "Patching data/big.bin";
    // The kept first half is continued by a range request, as any transfer is.
    QTest::newRow("patch half fetched by an interrupted session")
        << "patch half fetched" << true << both << "Resuming";
    QTest::newRow("updater without patches") << "" << false << QStringList() << "Downloading files";
}

void tst_PatchUpdate::run()
{
    QFETCH(QString, scenario);
    QFETCH(bool, usePatches);
    QFETCH(QStringList, patched);
    QFETCH(QString, logLine);

    TestDirs dirs;
    QVERIFY(dirs.isValid());
    std::unique_ptr<Configuration> config = stageConfiguration(dirs);
    QVERIFY(config);
    config->m_clientVersion = 13;

    const QString root = dirs.tempDir() + "/mirror";
    ReleaseFixture::Options options;
    options.pack = {"*.so"};
    const ReleaseFixture::Release old = ReleaseFixture::build(root, 12, release12(), options);
    QVERIFY2(old.ok, qPrintable(old.error));
    options.previous = old.versionDir;
    options.writePatches = scenario != "no index";
    const ReleaseFixture::Release next = ReleaseFixture::build(root, 13, release13(), options);
    QVERIFY2(next.ok, qPrintable(next.error));

    const QString indexPath = next.versionDir + "/" + PatchIndex::fileName(config->m_clientType);
    PatchIndex index;
    QVERIFY(index.read(indexPath) || scenario == "no index");
    const auto patchOf = [&](const QString &section, const QString &key) {
        const auto it = index.m_entries.constFind(section + "/" + key);
        return it == index.m_entries.constEnd() ? PatchIndex::Patch() : it->first();
    };
    const PatchIndex::Patch bigPatch = patchOf("client", "data/big.bin");
    const PatchIndex::Patch libPatch = patchOf("client", "lib/libx.so.gz");
    if (scenario != "no index")
        QVERIFY(!bigPatch.path.isEmpty() && !libPatch.path.isEmpty());

    const Tree installed12 = release12();
    for (auto it = installed12.cbegin(); it != installed12.cend(); ++it)
        QVERIFY(TestDirs::writeFile(dirs.appFile(it.key()), it.value()));
    if (scenario == "installed big.bin changed")
        QVERIFY(TestDirs::writeFile(dirs.appFile("data/big.bin"), noise(80000, 9)));
    if (scenario == "no index signature")
        QVERIFY(QFile::remove(indexPath + ".sig"));
    if (scenario == "tampered index") {
        QByteArray text = TestDirs::readFile(indexPath);
        text.replace(bigPatch.md5.toLatin1(), QByteArray(32, '0'));
        QVERIFY(TestDirs::writeFile(indexPath, text));
    }
    if (scenario == "patch missing")
        QVERIFY(QFile::remove(next.versionDir + "/" + bigPatch.path));
    if (scenario == "patch corrupt") {
        QByteArray bytes = TestDirs::readFile(next.versionDir + "/" + libPatch.path);
        bytes[bytes.size() / 2] = char(~bytes.at(bytes.size() / 2));
        QVERIFY(TestDirs::writeFile(next.versionDir + "/" + libPatch.path, bytes));
    }
    if (scenario == "patch makes other bytes") {
        // A well-formed patch from big.bin's base to other bytes, listed (and signed) as
        // big.bin's: it applies cleanly and gives a file the product ini does not name.
        const QString other = dirs.tempDir() + "/other.bin";
        QVERIFY(TestDirs::writeFile(other, edited(installed12.value("data/big.bin"), 7000, "other")));
        const QString patchFile = next.versionDir + "/" + bigPatch.path;
        QFile::remove(patchFile);
        QString error;
        QVERIFY2(DeltaWriter::write(dirs.appFile("data/big.bin"), other, patchFile, &error), qPrintable(error));
        const QByteArray bytes = TestDirs::readFile(patchFile);
        QByteArray text = TestDirs::readFile(indexPath);
        text.replace(bigPatch.md5.toLatin1() + "::" + QByteArray::number(bigPatch.size),
                     ReleaseFixture::md5Hex(bytes) + "::" + QByteArray::number(bytes.size()));
        QVERIFY(TestDirs::writeFile(indexPath, text));
        QVERIFY(ReleaseFixture::signFile(indexPath));
    }
    if (scenario == "patch already fetched") {
        QVERIFY(TestDirs::writeFile(config->m_tempDir + "/" + bigPatch.path,
                                    TestDirs::readFile(next.versionDir + "/" + bigPatch.path)));
    }

    qint64 keptBytes = 0;
    if (scenario == "patch half fetched") {
        const QByteArray bytes = TestDirs::readFile(next.versionDir + "/" + bigPatch.path);
        keptBytes = bytes.size() / 2;
        QVERIFY(keptBytes > 0);
        QVERIFY(TestDirs::writeFile(config->m_tempDir + "/" + bigPatch.path, bytes.left(keptBytes)));
    }

    // One mirror: a patch or index it lacks must not cost it the whole files.
    FakeHttpServer mirror(root);
    QVERIFY(mirror.listen());
    const QString list = dirs.tempDir() + "/mirrors.ini";
    QVERIFY(PipelineRelease::writeMirrorsIni(list, {mirror.baseUrl()}));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(list, 13));
    QNetworkAccessManager manager;
    MainTaskSpecification task(&manager, &mirrors, config.get(), nullptr, 1.0, usePatches);
    QSignalSpy messages(&task, SIGNAL(message(QString)));
    QSignalSpy finished(&task, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(&task, SIGNAL(canceled(TaskSpecification*)));
    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return finished.size() + canceled.size() > 0; }, 60000));
    const QString log = spyTexts(messages).join('\n');
    QVERIFY2(finished.size() == 1, qPrintable(log));
    QVERIFY2(log.contains(logLine), qPrintable(log));

    // The installation is release 13 exactly, however it was made.
    Tree expected = release13();
    QCOMPARE(installedTree(dirs.appDir()), expected);

    const QMap<QString, QString> wholePath{{"data/big.bin", "/13/client/data/big.bin"},
                                           {"lib/libx.so", "/13/client/lib/libx.so.gz"}};
    for (auto it = wholePath.cbegin(); it != wholePath.cend(); ++it) {
        const bool isPatched = patched.contains(it.key());
        QVERIFY2(mirror.requestCount(it.value()) == (isPatched ? 0 : 1), qPrintable(it.key() + "\n" + log));
    }
    if (!patched.isEmpty())
        QVERIFY2(log.contains(QString("%1 of 3 files patched").arg(patched.size())), qPrintable(log));
    if (scenario == "patch already fetched")
        QCOMPARE(mirror.requestCount("/13/" + bigPatch.path), 0);
    if (!usePatches)
        QCOMPARE(mirror.requestCount("/13/client_linux_x86.patches.ini"), 0);
    if (scenario == "patch half fetched") {
        const QStringList paths = mirror.requestedPaths();
        const QList<QByteArray> ranges = mirror.requestedRanges();
        const qsizetype at = paths.indexOf("/13/" + bigPatch.path);
        QVERIFY2(at >= 0 && paths.count("/13/" + bigPatch.path) == 1, qPrintable(paths.join('\n')));
        QCOMPARE(ranges.at(at), "bytes=" + QByteArray::number(keptBytes) + "-");
    }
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
    const ReleaseFixture::Release without = ReleaseFixture::build(dirs.tempDir() + "/b", 13, release13(), options);
    QVERIFY(with.ok && without.ok);
    QCOMPARE(TestDirs::readFile(with.productIniPath), TestDirs::readFile(without.productIniPath));
    QVERIFY(QFile::exists(with.versionDir + "/client_linux_x86.patches.ini.sig"));
    QVERIFY(!QFile::exists(without.versionDir + "/client_linux_x86.patches.ini"));

    // Only patches smaller than half the file are kept: readme.txt changed but is tiny.
    PatchIndex index;
    QVERIFY(index.read(with.versionDir + "/client_linux_x86.patches.ini"));
    QCOMPARE(index.patchCount(), 2);
    QVERIFY(index.bases("client", "readme.txt").isEmpty());
    const QString base = ReleaseFixture::md5Hex(release12().value("lib/libx.so"));
    const PatchIndex::Patch *lib = index.find("client", "lib/libx.so.gz", base);
    QVERIFY(lib);
    QCOMPARE(QFileInfo(with.versionDir + "/" + lib->path).size(), qint64(lib->size));
}

void tst_PatchUpdate::indexValues_data()
{
    const QString a(32, 'a'), b(32, 'B'), c(32, 'c');
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("bases"); // bases kept, in order
    QTest::newRow("one patch") << a + "::patches/x.patch::" + c + "::12" << QStringList{a};
    QTest::newRow("two earlier releases") << a + "::p/1::" + c + "::1::" + b + "::p/2::" + c + "::2"
                                          << QStringList{a, b.toLower()};
    QTest::newRow("a group cut short is left out") << a + "::p/1::" + c + "::1::" + b + "::p/2"
                                                   << QStringList{a};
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
    for (const PatchIndex::Patch &p : PatchIndex::parseValue(value))
        kept << p.baseMd5;
    QCOMPARE(kept, bases);
}

CORVANE_TEST_MAIN(tst_PatchUpdate)
#include "tst_patchupdate.moc"

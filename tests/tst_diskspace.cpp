/*
 * Tests that the download and install stages check free space before any change, on a SmallDisk of
 * a given size mounted over one directory; a test is skipped when it cannot be mounted. Each test
 * builds a Configuration in fresh TestDirs and runs a stage through runToEnd. It then checks the
 * exact error text, that no server was asked and no mirror blamed, and that files are unchanged.
 * Most tests then enlarge the disk, reset the same stage, and check that it now succeeds.
 */
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "fakehttpserver.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "mirrors.h"
#include "pipelinerelease.h"
#include "smalldisk.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "treesnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QtTest>

#include <memory>

namespace {

// The client version, used both in the configuration and in the mirror's "/12/client" paths.
constexpr int version = 12;
constexpr qint64 oneMiB = 1024 * 1024;

// Returns true only if exactly one of finished or canceled fired within 20 seconds. finishedWell
// is set only when it was finished. On timeout finishedWell is left unwritten.
bool runToEnd(TaskSpecification *task, bool *finishedWell)
{
    QSignalSpy finished(task, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(task, SIGNAL(canceled(TaskSpecification*)));
    task->execute();
    if (!QTest::qWaitFor([&] { return finished.size() + canceled.size() > 0; }, 20000))
        return false;
    // A short extra wait, so a second signal arriving late is counted and makes the result false.
    QTest::qWait(50);
    *finishedWell = finished.size() == 1 && canceled.isEmpty();
    return finished.size() + canceled.size() == 1;
}

} // namespace

// The download and install stages on a file system too small for the release: each stops
// before its first change with the space it lacks, blames no mirror, and runs once the disk
// has room.
class tst_DiskSpace : public QObject
{
    Q_OBJECT
private slots:
    // A fresh directory tree and configuration for every test function, with the client version
    // set to match the mirror layout.
    void init();
    void cleanup();

    void downloadStageStopsBeforeFetching();
    void patchNeedsRoomForWhatItMakes();
    void installStageStopsBeforeChanging();
    void filesMovedWithinTheDiskNeedNoRoom();

private:
    std::unique_ptr<TestDirs> m_dirs;
    std::unique_ptr<Configuration> m_config;
};

void tst_DiskSpace::init()
{
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
    m_config = stageConfiguration(*m_dirs);
    QVERIFY(m_config);
    m_config->m_clientVersion = version;
    m_config->m_downloadStreams = 3;
}

// The configuration is released before the directories it was built over.
void tst_DiskSpace::cleanup()
{
    m_config.reset();
    m_dirs.reset();
}

void tst_DiskSpace::downloadStageStopsBeforeFetching()
{
    SmallDisk disk(m_config->m_tempDir, oneMiB);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));

    // 2,100,000 bytes to fetch into 1 MiB.
    const QByteArray a(1500000, 'a'), b(600000, 'b');
    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    QVERIFY(TestDirs::writeFile(root + "/12/client/a.bin", a));
    QVERIFY(TestDirs::writeFile(root + "/12/client/sub/b.bin", b));
    QList<FakeHttpServer *> servers;
    QStringList addresses;
    // Two mirrors, so the check below can show that neither was contacted nor charged an error.
    for (int i = 0; i < 2; ++i) {
        servers << new FakeHttpServer(root, this);
        QVERIFY(servers.last()->listen());
        addresses << servers.last()->baseUrl();
    }
    const QString list = m_dirs->tempDir() + QStringLiteral("/mirrors.ini");
    QVERIFY(PipelineRelease::writeMirrorsIni(list, addresses));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(list, version));

    QList<FileDownloadSpecification> downloads;
    for (const auto &[name, content] : {std::pair<QString, QByteArray>{"a.bin", a}, {"sub/b.bin", b}}) {
        FileDownloadSpecification entry;
        entry.section = QStringLiteral("client");
        entry.fileName = name;
        entry.md5 = md5Hex(content);
        entry.size = quint64(content.size());
        downloads << entry;
    }
    QNetworkAccessManager manager;
    DownloadFileListTaskSpecification stage(&downloads, &manager, &mirrors, m_config.get(), nullptr, 0.4);
    QSignalSpy errors(&stage, SIGNAL(error(QString)));
    bool finishedWell = true;
    QVERIFY(runToEnd(&stage, &finishedWell));
    QVERIFY(!finishedWell);
    QCOMPARE(stage.state(), TaskSpecification::TaskErrorCanceled);
    QCOMPARE(spyTexts(errors),
             QStringList{QStringLiteral("Not enough disk space in %1: 3 MB needed, 1 MB free").arg(m_config->m_tempDir)});
    // The space check runs before any request.
    QCOMPARE(servers[0]->totalRequests() + servers[1]->totalRequests(), 0);
    QCOMPARE(mirrors.mirrors().size(), 2);
    // Running out of space adds nothing to any mirror's error count.
    for (const FTPSiteAccessData &mirror : mirrors.mirrors())
        QCOMPARE(mirror.errorCount, 0u);

    // Room made, the same session goes on. Most of a.bin is already there from an earlier
    // attempt: only the rest needs room (the whole files would not fit).
    QVERIFY(disk.resize(3 * oneMiB));
    QVERIFY(TestDirs::writeFile(m_config->m_tempDir + "/a.bin", a.left(1400000)));
    // Reuses the same stage object, mirrors and list.
    stage.reset();
    QVERIFY(runToEnd(&stage, &finishedWell));
    QVERIFY(finishedWell);
    QCOMPARE(TestDirs::readFile(m_config->m_tempDir + "/a.bin"), a);
    QCOMPARE(TestDirs::readFile(m_config->m_tempDir + "/sub/b.bin"), b);
}

// A file made from a patch is written into the working directory beside its patch: a small
// packed download can stand for a large unpacked result.
void tst_DiskSpace::patchNeedsRoomForWhatItMakes()
{
    SmallDisk disk(m_config->m_tempDir, oneMiB);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));

    const QString root = m_dirs->tempDir() + QStringLiteral("/mirror");
    // A single mirror; patchMirrors is a copy of it, so patch downloads would go to the same
    // server.
    FakeHttpServer server(root);
    QVERIFY(server.listen());
    const QString list = m_dirs->tempDir() + QStringLiteral("/mirrors.ini");
    QVERIFY(PipelineRelease::writeMirrorsIni(list, {server.baseUrl()}));
    Mirrors mirrors, patchMirrors;
    QVERIFY(mirrors.initDefault(list, version));
    patchMirrors.copyFrom(mirrors);

    // 200 KB packed, a patch of 100 KB, and 1.5 MB once unpacked.
    FileDownloadSpecification entry;
    entry.section = QStringLiteral("client");
    entry.fileName = QStringLiteral("data.pak.gz");
    entry.md5 = QString(32, QLatin1Char('0'));
    entry.size = 200000;
    entry.patchPath = entry.patchLocal = QStringLiteral("patches/a_b.patch");
    entry.patchMd5 = QString(32, QLatin1Char('1'));
    entry.patchSize = 100000;
    // The patch rebuilds data.pak, so the 1,500,000-byte result must also fit beside the 300,000
    // bytes of download and patch.
    entry.patchBase = entry.patchOutput = QStringLiteral("data.pak");
    entry.targetMd5 = QString(32, QLatin1Char('2'));
    entry.targetSize = 1500000;
    QList<FileDownloadSpecification> downloads{entry};

    QNetworkAccessManager manager;
    DownloadFileListTaskSpecification stage(&downloads, &manager, &mirrors, m_config.get(), nullptr, 0.4);
    stage.setPatchMirrors(&patchMirrors);
    QSignalSpy errors(&stage, SIGNAL(error(QString)));
    bool finishedWell = true;
    QVERIFY(runToEnd(&stage, &finishedWell));
    QVERIFY(!finishedWell);
    QCOMPARE(spyTexts(errors),
             QStringList{QStringLiteral("Not enough disk space in %1: 2 MB needed, 1 MB free").arg(m_config->m_tempDir)});
    // Refused with no request, although the downloads alone would fit in 1 MiB.
    QCOMPARE(server.totalRequests(), 0);
}

void tst_DiskSpace::installStageStopsBeforeChanging()
{
    // Here the small disk is over the installation root, and m_tempDir is left where the
    // configuration put it.
    const QString appRoot = m_config->installation().rootPath();
    SmallDisk disk(appRoot, oneMiB);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));

    QVERIFY(TestDirs::writeFile(appRoot + "/data.bin", "old data"));
    QVERIFY(TestDirs::writeFile(appRoot + "/keep.txt", "the player's own"));
    const QByteArray data(1200000, 'd'), extra(900000, 'e');
    const QString temp = m_config->m_tempDir;
    QVERIFY(TestDirs::writeFile(temp + "/data.bin", data));
    QVERIFY(TestDirs::writeFile(temp + "/more/extra.bin", extra));
    // Snapshot of the installation before the stage, used to prove that nothing in it changed.
    const QMap<QString, QByteArray> before = treeSnapshot(appRoot);

    QList<FileReplaceSpecification> replaces;
    for (const char *name : {"data.bin", "more/extra.bin"}) {
        FileReplaceSpecification entry;
        entry.section = QStringLiteral("client");
        entry.fileName = QString::fromLatin1(name);
        // MD5s come from the fetched files themselves, so only the space check can stop the stage.
        entry.md5 = QString::fromLatin1(
            QCryptographicHash::hash(TestDirs::readFile(temp + QLatin1Char('/') + entry.fileName), QCryptographicHash::Md5)
                .toHex());
        replaces << entry;
    }
    // No deletions, so keep.txt is named by no entry and must survive the successful run.
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
    QSignalSpy errors(&stage, SIGNAL(error(QString)));
    bool finishedWell = true;
    QVERIFY(runToEnd(&stage, &finishedWell));
    QVERIFY(!finishedWell);
    QCOMPARE(stage.state(), TaskSpecification::TaskErrorCanceled);
    QCOMPARE(spyTexts(errors),
             QStringList{QStringLiteral("Not enough disk space in %1: 3 MB needed, 1 MB free").arg(appRoot)});
    QCOMPARE(treeSnapshot(appRoot), before);
    // What was fetched stays for the next run.
    QCOMPARE(TestDirs::readFile(temp + "/data.bin"), data);
    QCOMPARE(TestDirs::readFile(temp + "/more/extra.bin"), extra);

    // 8 MiB comfortably holds the 2,100,000 bytes to install.
    QVERIFY(disk.resize(8 * oneMiB));
    stage.reset();
    QVERIFY(runToEnd(&stage, &finishedWell));
    QVERIFY(finishedWell);
    QCOMPARE(TestDirs::readFile(appRoot + "/data.bin"), data);
    QCOMPARE(TestDirs::readFile(appRoot + "/more/extra.bin"), extra);
    QCOMPARE(TestDirs::readFile(appRoot + "/keep.txt"), QByteArray("the player's own"));
}

// Fetched files that this run hashed, on the installation's own file system, are moved into
// place rather than copied: the check does not ask for room they already take.
void tst_DiskSpace::filesMovedWithinTheDiskNeedNoRoom()
{
    // The work directory is made inside the installation root, so the fetched files share the 3
    // MiB disk with their destination.
    const QString appRoot = m_config->installation().rootPath();
    SmallDisk disk(appRoot, 3 * oneMiB);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));

    const QString temp = appRoot + "/work";
    QVERIFY(QDir().mkdir(temp));
    m_config->m_tempDir = temp;
    const QByteArray data(1200000, 'd'), extra(900000, 'e');
    QVERIFY(TestDirs::writeFile(temp + "/data.bin", data));
    QVERIFY(TestDirs::writeFile(temp + "/more/extra.bin", extra));
    QList<FileReplaceSpecification> replaces;
    for (const char *name : {"data.bin", "more/extra.bin"}) {
        FileReplaceSpecification entry;
        entry.section = QStringLiteral("client");
        entry.fileName = QString::fromLatin1(name);
        const QString local = temp + QLatin1Char('/') + entry.fileName;
        entry.md5 = QString::fromLatin1(QCryptographicHash::hash(TestDirs::readFile(local), QCryptographicHash::Md5).toHex());
        replaces << entry;
    }
    QList<QString> deletes;
    // The first stage is scoped so it is destroyed before the second stage is built over the same
    // lists.
    bool finishedWell = true;
    {
        // Copies would need the room, and it is not there.
        FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
        QVERIFY(runToEnd(&stage, &finishedWell));
        QVERIFY(!finishedWell);
    }
    // Recording each file's FileStamp in m_hashedFiles marks it as hashed by this run, which lets
    // the stage move it instead of copying it.
    for (const FileReplaceSpecification &entry : std::as_const(replaces))
        m_config->m_hashedFiles.insert(entry.fileName, FileStamp::of(temp + QLatin1Char('/') + entry.fileName));
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
    QVERIFY(runToEnd(&stage, &finishedWell));
    QVERIFY(finishedWell);
    QCOMPARE(TestDirs::readFile(appRoot + "/data.bin"), data);
    QCOMPARE(TestDirs::readFile(appRoot + "/more/extra.bin"), extra);
    // Gone from the work directory, showing the files were moved rather than copied.
    QVERIFY(!QFile::exists(temp + "/data.bin"));
    QVERIFY(!QFile::exists(temp + "/more/extra.bin"));
}

CORVANE_TEST_MAIN(tst_DiskSpace)
#include "tst_diskspace.moc"

// Whole update runs of an updater that requires signed release statements, against fake
// mirrors that serve genuine, old, foreign, tampered and expired releases.
#include "configuration.h"
#include "fakehttpserver.h"
#include "fakeupdateserver.h"
#include "pipelinerelease.h"
#include "releasefixture.h"
#include "statementkey.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QCryptographicHash>
#include <QDir>
#include <QtTest>

namespace {

// The client type of the releases published and of the updater under test; the statement files are
// named after it, as client_linux_x86.release.
const QString ClientType = QStringLiteral("client_linux_x86");

// Two 128-byte messages with one MD5 (the first published MD5 collision); the test checks
// this before it relies on it.
const QByteArray CollisionA = QByteArray::fromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
// Paired with CollisionA: collisionPairIsGenuine checks equal MD5, different bytes and different
// SHA-256, so a check that relies on MD5 alone cannot tell them apart.
const QByteArray CollisionB = QByteArray::fromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");

// Deterministic key whose seed is 32 copies of byte n, so key(1) used by a publisher and
// key(1).publicKey() given to the configuration are a matching pair. No row builds in key(3).
StatementKey key(int n)
{
    return StatementKey::fromSeed(QByteArray(32, char(n)));
}

// The files of one release. The .pak size (3000 + version) and its fill byte ('a' + version % 20)
// differ by version, for example 3012 bytes of 'm' for 12 and 3013 bytes of 'n' for 13. Only
// release 13 also has data/block.bin, holding CollisionA.
QMap<QString, QByteArray> releaseFiles(int version)
{
    QMap<QString, QByteArray> files{{"readme.txt", "release " + QByteArray::number(version) + "\n"},
                                    {"data/level.pak", QByteArray(3000 + version, char('a' + version % 20))}};
    if (version == 13)
        files.insert("data/block.bin", CollisionA);
    return files;
}

// Publishes release version of type under root/version, packing *.pak files and signing the
// statement with signer. The options hold signer's address, which stays valid through the build
// call.
ReleaseFixture::Release publish(const QString &root, int version, const QString &type, const StatementKey &signer,
                                const QDateTime &signedAt = QDateTime(), int expiryDays = 0)
{
    ReleaseFixture::Options options;
    options.clientType = type;
    options.pack = {"*.pak"};
    options.statementKey = &signer;
    options.statementTime = signedAt;
    options.statementExpiryDays = expiryDays;
    return ReleaseFixture::build(root, version, releaseFiles(version), options);
}

// Fills mirror root `root` as the scenario says; false with a warning when that fails.
bool serve(const QString &root, const QString &scenario, const QString &scratch)
{
    // Key 1 signs every genuine release, and every row builds it in; key 2 is built in only by
    // rows listing {1, 2}.
    const StatementKey first = key(1);
    const auto ok = [](const ReleaseFixture::Release &r) {
        if (!r.ok)
            qWarning() << r.error;
        return r.ok;
    };
    if (scenario == "genuine 13")
        return ok(publish(root, 13, ClientType, first));
    if (scenario == "genuine 9")
        return ok(publish(root, 9, ClientType, first));
    if (scenario == "13 signed with the new key")
        return ok(publish(root, 13, ClientType, key(2)));
    if (scenario == "13 signed with an unknown key")
        return ok(publish(root, 13, ClientType, key(3)));
    if (scenario == "9 served as 13") {
        // Genuine release 9, product ini, signature, statement and all, in the directory of 13.
        return ok(publish(scratch, 9, ClientType, first)) && QDir().rename(scratch + "/9", root + "/13");
    }
    if (scenario == "statement of another client type") {
        const QString other = QStringLiteral("client_linux_amd64");
        // Genuine 13 for this client type, whose statement is then swapped for one built for
        // client_linux_amd64 with the same version and key, so only the client type it names is
        // wrong.
        return ok(publish(root, 13, ClientType, first)) && ok(publish(scratch, 13, other, first))
            && QFile::remove(root + "/13/client_linux_x86.release")
            && QFile::copy(scratch + "/13/client_linux_amd64.release", root + "/13/client_linux_x86.release");
    }
    if (scenario == "tampered statement") {
        if (!ok(publish(root, 13, ClientType, first)))
            return false;
        // Claims other bytes for the level file; the signature no longer fits.
        const QString path = root + "/13/client_linux_x86.release";
        QByteArray text = TestDirs::readFile(path);
        const int at = int(text.indexOf("file ")) + 5;
        // Turns a '0' into '1' and any other character into '0' at the first character after the
        // first "file ", changing the signed text without signing it again.
        text[at] = text.at(at) == '0' ? '1' : '0';
        return TestDirs::writeFile(path, text);
    }
    if (scenario == "expired statement")
        return ok(publish(root, 13, ClientType, first, QDateTime::currentDateTimeUtc().addDays(-40), 30));
    if (scenario == "a file with the same MD5 and other bytes") {
        // The statement was made from CollisionA, but the mirror serves CollisionB, which has the
        // same MD5, so only another digest shows the difference.
        return ok(publish(root, 13, ClientType, first))
            && TestDirs::writeFile(root + "/13/client/data/block.bin", CollisionB);
    }
    qWarning() << "unknown scenario" << scenario;
    return false;
}

// Reads only the three names releases use and leaves missing files out of the map, so comparing
// maps also catches a file that appears, such as block.bin, which only release 13 has.
QMap<QString, QByteArray> installedFiles(const QString &appDir)
{
    QMap<QString, QByteArray> files;
    for (const char *name : {"readme.txt", "data/level.pak", "data/block.bin"}) {
        if (QFileInfo::exists(appDir + "/" + name))
            files.insert(QString::fromLatin1(name), TestDirs::readFile(appDir + "/" + name));
    }
    return files;
}

} // namespace

class tst_StrictUpdate : public QObject
{
    Q_OBJECT
private slots:
    void collisionPairIsGenuine()
    {
        QCOMPARE(QCryptographicHash::hash(CollisionA, QCryptographicHash::Md5),
                 QCryptographicHash::hash(CollisionB, QCryptographicHash::Md5));
        QVERIFY(CollisionA != CollisionB);
        QVERIFY(QCryptographicHash::hash(CollisionA, QCryptographicHash::Sha256)
                != QCryptographicHash::hash(CollisionB, QCryptographicHash::Sha256));
    }

    void run_data()
    {
        QTest::addColumn<QString>("mirrorA");
        QTest::addColumn<QString>("mirrorB");          // empty: one mirror only
        QTest::addColumn<QList<int>>("builtInKeys");
        QTest::addColumn<QStringList>("commandLine");  // empty: version 13 set directly
        QTest::addColumn<QByteArray>("announced");     // the update server's version list
        QTest::addColumn<int>("installedRecord");      // [installed] version before the run; 0: none
        QTest::addColumn<bool>("collidingInstalled");  // data/block.bin installed with 13's MD5, other bytes
        QTest::addColumn<bool>("finished");
        QTest::addColumn<QString>("logLine");          // a text some log line holds
        QTest::addColumn<int>("contentAfter");         // release whose files are installed after the run
        QTest::addColumn<int>("recordAfter");

        const QList<int> one{1};
        const QList<int> two{1, 2};
        const QStringList direct;
        const QByteArray none;
        QTest::newRow("genuine release") << "genuine 13" << "" << one << direct << none << 0 << false
                                         << true << "Update successfully finished" << 13 << 13;
        // The only mirror is refused, so the files stay those of 12 (contentAfter 12 means
        // unchanged) and no installed record is written.
        QTest::newRow("release 9 served under 13: refused")
            << "9 served as 13" << "" << one << direct << none << 0 << false << false
            << "Release statement for version 13 is signed for version 9" << 12 << 0;
        // A second mirror serving genuine 13 lets the update finish even though the first one
        // lies.
        QTest::newRow("release 9 served under 13, another mirror has 13")
            << "9 served as 13" << "genuine 13" << one << direct << none << 0 << false << true
            << "Update successfully finished" << 13 << 13;
        QTest::newRow("statement for another client type")
            << "statement of another client type" << "" << one << direct << none << 0 << false << false
            << "Release statement for client type client_linux_x86 is signed for client type client_linux_amd64"
            << 12 << 0;
        QTest::newRow("tampered statement") << "tampered statement" << "" << one << direct << none << 0 << false
                                            << false << "Release statement is not signed by a built-in key" << 12
                                            << 0;
        QTest::newRow("statement signed with a key not built in")
            << "13 signed with an unknown key" << "" << two << direct << none << 0 << false << false
            << "Release statement is not signed by a built-in key" << 12 << 0;
        QTest::newRow("expired statement") << "expired statement" << "" << one << direct << none << 0 << false
                                           << false << "Release statement expired on " << 12 << 0;
        QTest::newRow("file with the right MD5 and other bytes")
            << "a file with the same MD5 and other bytes" << "" << one << direct << none << 0 << false << false
            << "data/block.bin does not match the release statement" << 12 << 0;
        // collidingInstalled puts CollisionB at block.bin before the run; the update must replace
        // it even though its MD5 equals that of 13's file.
        QTest::newRow("installed file with the right MD5 and other bytes is replaced")
            << "genuine 13" << "" << one << direct << none << 0 << true << true
            << "Update successfully finished" << 13 << 13;
        QTest::newRow("second of two built-in keys") << "13 signed with the new key" << "" << two << direct << none
                                                     << 0 << false << true << "Update successfully finished" << 13
                                                     << 13;
        // With a command line the version comes from the fake update server's reply. Here the
        // announced version 9 is older than the recorded 13, so the update is refused and the
        // record stays at 13.
        QTest::newRow("downgrade announced by the update server")
            << "genuine 9" << "" << one << QStringList{"--nouser"} << QByteArray("9#3.0.9,14,15") << 13 << false
            << false << "Version 9 is older than the installed version 13" << 12 << 13;
        QTest::newRow("--allow-downgrade does not cover an announced version")
            << "genuine 9" << "" << one << QStringList{"--nouser", "--allow-downgrade"}
            << QByteArray("9#3.0.9,14,15") << 13 << false << false
            << "Version 9 is older than the installed version 13" << 12 << 13;
        // Version 9 named directly with --allow-downgrade gets its files installed, while the
        // installed record keeps 13.
        QTest::newRow("downgrade named on the command line with --allow-downgrade")
            << "genuine 9" << "" << one << QStringList{ClientType, "9", "--allow-downgrade"} << none << 13 << false
            << true << "Update successfully finished" << 9 << 13;
        QTest::newRow("newer than the recorded version") << "genuine 13" << "" << one << direct << none << 12
                                                         << false << true << "Update successfully finished" << 13
                                                         << 13;
    }

    void run()
    {
        QFETCH(QString, mirrorA);
        QFETCH(QString, mirrorB);
        QFETCH(QList<int>, builtInKeys);
        QFETCH(QStringList, commandLine);
        QFETCH(QByteArray, announced);
        QFETCH(int, installedRecord);
        QFETCH(bool, collidingInstalled);
        QFETCH(bool, finished);
        QFETCH(QString, logLine);
        QFETCH(int, contentAfter);
        QFETCH(int, recordAfter);

        TestDirs dirs;
        QVERIFY(dirs.isValid());

        // Release 12 is installed.
        const QMap<QString, QByteArray> before12 = releaseFiles(12);
        for (auto it = before12.cbegin(); it != before12.cend(); ++it)
            QVERIFY(TestDirs::writeFile(dirs.appFile(it.key()), it.value()));
        if (collidingInstalled)
            QVERIFY(TestDirs::writeFile(dirs.appFile("data/block.bin"), CollisionB));
        if (installedRecord > 0)
            QVERIFY(TestDirs::writeFile(dirs.appFile("update.ini"),
                                        "[installed]\nversion=" + QByteArray::number(installedRecord) + "\n"));
        // Taken after the optional collision file is written, so rows that expect no change
        // compare against exactly this state.
        const QMap<QString, QByteArray> before = installedFiles(dirs.appDir());

        QList<FakeHttpServer *> mirrors;
        QStringList addresses;
        // Up to two mirrors, each with its own root and scratch directory numbered by position; an
        // empty scenario adds none.
        for (const QString &scenario : {mirrorA, mirrorB}) {
            if (scenario.isEmpty())
                continue;
            const QString root = dirs.tempDir() + QString("/mirror%1").arg(mirrors.size());
            const QString scratch = dirs.tempDir() + QString("/scratch%1").arg(mirrors.size());
            QVERIFY(QDir().mkpath(root) && QDir().mkpath(scratch));
            QVERIFY2(serve(root, scenario, scratch), qPrintable(scenario));
            // Parented to the test object, so a failed check inside this loop, before the scope
            // guard below exists, still leaves the mirror owned.
            auto *mirror = new FakeHttpServer(root, this);
            QVERIFY(mirror->listen());
            mirrors << mirror;
            addresses << mirror->baseUrl();
        }
        const auto dropMirrors = qScopeGuard([&mirrors] { qDeleteAll(mirrors); });
        QVERIFY(PipelineRelease::writeMirrorsIni(dirs.appFile("mirrors.ini"), addresses));

        FakeUpdateServer updateServer;
        QVERIFY(updateServer.isListening());
        Configuration config(dirs.installation());
        // Without a command line the engine is given client type and version 13 directly.
        // Otherwise the fake update server answers the version query, with a 2000 ms reply
        // timeout, and parseCommandLineOptions decides what to install.
        if (commandLine.isEmpty()) {
            config.m_clientType = ClientType;
            config.m_clientVersion = 13;
        } else {
            updateServer.setVersionsReply(announced);
            updateServer.setNewsReply("news");
            config.m_updateServer.host = QStringLiteral("127.0.0.1");
            config.m_updateServer.versionPort = updateServer.port();
            config.m_updateServer.versionReplyTimeoutMs = 2000;
            QVERIFY(config.parseCommandLineOptions(QStringList{"update"} + commandLine));
        }
        // Only the row's public keys remain, whatever keys Configuration started with.
        config.m_statementKeys.clear();
        for (int n : builtInKeys)
            config.m_statementKeys << key(n).publicKey();

        UpdateEngine engine(config, nullptr);
        QStringList log;
        bool ended = false;
        bool succeeded = false;
        connect(&engine, &UpdateEngine::message, this, [&log](const QString &m) { log << m; });
        // updateFinished sets both flags and updateCanceled sets only ended, so after the wait
        // succeeded tells the two outcomes apart.
        connect(&engine, &UpdateEngine::updateFinished, this, [&] { ended = succeeded = true; });
        connect(&engine, &UpdateEngine::updateCanceled, this, [&] { ended = true; });
        QVERIFY(engine.initialize());
        QVERIFY(engine.startUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);

        const QString joined = log.join('\n');
        // The whole log is printed when the outcome or the expected line differs.
        QVERIFY2(succeeded == finished, qPrintable(joined));
        QVERIFY2(joined.contains(logLine), qPrintable(joined));
        const QMap<QString, QByteArray> after = installedFiles(dirs.appDir());
        // 12 stands for unchanged, so the files are compared with the snapshot, which may hold
        // CollisionB, rather than with releaseFiles(12).
        if (contentAfter == 12)
            QCOMPARE(after, before);
        else
            QCOMPARE(after, releaseFiles(contentAfter));
        // Reads 0 when the installation has no installed record.
        QCOMPARE(UpdateIniData::installedVersion(dirs.installation()), recordAfter);

        // Whoever served release 9 under 13 had its statement refused whenever it was judged: as
        // signed for 9, or as not matching a product ini that came from the other mirror (the
        // mirrors are picked at random for each file, and a round whose product ini fails its
        // signature judges no statement). The row with that mirror alone checks the first.
        if (mirrorA == "9 served as 13") {
            for (const QString &line : std::as_const(log)) {
                if (line.startsWith(QLatin1String("Release statement")))
                    QVERIFY2(line == QLatin1String("Release statement for version 13 is signed for version 9")
                                 || (!mirrorB.isEmpty() && line == QLatin1String("Release statement does not match the product ini")),
                             qPrintable(joined));
            }
        }
        // A refused downgrade asks no mirror for anything.
        if (logLine.startsWith("Version "))
            QCOMPARE(mirrors.first()->totalRequests(), 0);
    }

    // Without statement keys the updater knows nothing of statements: a mirror that serves
    // release 9 under 13 gets it installed, as before.
    void withoutKeysStatementsAreIgnored()
    {
        TestDirs dirs;
        const QString root = dirs.tempDir() + "/mirror";
        QVERIFY(QDir().mkpath(root));
        QVERIFY(serve(root, "9 served as 13", dirs.tempDir() + "/scratch"));
        FakeHttpServer mirror(root);
        QVERIFY(mirror.listen());
        QVERIFY(PipelineRelease::writeMirrorsIni(dirs.appFile("mirrors.ini"), {mirror.baseUrl()}));

        Configuration config(dirs.installation());
        config.m_clientType = ClientType;
        config.m_clientVersion = 13;
        // Cleared and not refilled, unlike run, which adds the row's keys after clearing.
        config.m_statementKeys.clear();
        UpdateEngine engine(config, nullptr);
        bool ended = false;
        bool succeeded = false;
        connect(&engine, &UpdateEngine::updateFinished, this, [&] { ended = succeeded = true; });
        connect(&engine, &UpdateEngine::updateCanceled, this, [&] { ended = true; });
        QVERIFY(engine.initialize());
        QVERIFY(engine.startUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
        QVERIFY(succeeded);
        QCOMPARE(installedFiles(dirs.appDir()), releaseFiles(9));
        // The statement file is never even requested from the mirror.
        QCOMPARE(mirror.requestCount("/13/client_linux_x86.release"), 0);
        // No installed record is written in this mode, so the installed version still reads 0.
        QCOMPARE(UpdateIniData::installedVersion(dirs.installation()), 0);
    }
};

CORVANE_TEST_MAIN(tst_StrictUpdate)
#include "tst_strictupdate.moc"

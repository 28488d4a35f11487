#include "configuration.h"
#include "fakehttpserver.h"
#include "livetasks.h"
#include "privatedirectory.h"
#include "releasefixture.h"
#include "testdirs.h"
#include "testmain.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

using Behaviour = FakeHttpServer::Behaviour;

namespace {
const QString ClientType = QStringLiteral("client_linux_x86");

// Everything the engine tells its owner, in order, as one comparable log.
class EngineRecorder
{
public:
    explicit EngineRecorder(UpdateEngine &engine)
    {
        QObject::connect(&engine, &UpdateEngine::message, &engine, [this](const QString &m) {
            events << "message:" + m;
            messages << m;
        });
        QObject::connect(&engine, &UpdateEngine::fatalError, &engine, [this](const QString &m) {
            events << "fatalError:" + m;
            fatalErrors << m;
        });
        QObject::connect(&engine, &UpdateEngine::error, &engine,
                         [this](const QString &m) { events << "error:" + m; });
        QObject::connect(&engine, &UpdateEngine::downloadProgress, &engine,
                         [this](quint64 done, quint64 total, quint64 speed, bool downloading) {
                             events << QString("downloadProgress:%1,%2,%3,%4")
                                           .arg(done).arg(total).arg(speed).arg(downloading);
                         });
        QObject::connect(&engine, &UpdateEngine::updateFinished, &engine, [this] { events << "updateFinished"; });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, &engine, [this] { events << "updateCanceled"; });
        QObject::connect(&engine, &UpdateEngine::bannerFound, &engine,
                         [this](const QByteArray &image, const QString &click) {
                             banners << qMakePair(image, click);
                         });
    }
    bool ended() const { return events.contains("updateFinished") || events.contains("updateCanceled"); }

    QStringList events;
    QStringList messages;
    QStringList fatalErrors;
    QList<QPair<QByteArray, QString>> banners;
};

void writeMirrors(const TestDirs &dirs, const QStringList &urls)
{
    QSettings settings(dirs.appFile("mirrors.ini"), QSettings::IniFormat);
    settings.beginWriteArray("mirrors", urls.size());
    for (int i = 0; i < urls.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue("mirror", QString("mirror%1").arg(i));
    }
    settings.endArray();
    for (int i = 0; i < urls.size(); ++i)
        settings.setValue(QString("mirror%1/url").arg(i), urls.at(i));
}

void setUpdateIni(const TestDirs &dirs, const QString &key, const QVariant &value)
{
    QSettings settings(dirs.appFile("update.ini"), QSettings::IniFormat);
    settings.setValue(key, value);
}

void configure(Configuration &config, int version)
{
    config.m_channel = Stable;
    config.m_clientType = ClientType;
    config.m_clientVersion = version;
}

bool startBanner(UpdateEngine &engine, const QString &url, const QString &click)
{
    return QMetaObject::invokeMethod(&engine, "onBannerFound", Qt::DirectConnection, Q_ARG(QString, url),
                                     Q_ARG(QString, click));
}
}

class tst_UpdateEngine : public QObject
{
    Q_OBJECT
private slots:
    void init() { m_liveTasks.begin(); }
    // Every run's task tree is gone once the engine is, or once it has reported the end.
    void cleanup() { QVERIFY2(m_liveTasks.settled(), qPrintable(m_liveTasks.report())); }

    void proxyFromSettings_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("fatal");
        QTest::newRow("empty: explicitly none") << "" << int(QNetworkProxy::NoProxy) << "" << 0 << false;
        QTest::newRow("no port: 3128") << "http://proxy.test" << int(QNetworkProxy::HttpProxy) << "proxy.test"
                                       << 3128 << false;
        QTest::newRow("with port") << "http://proxy.test:8080" << int(QNetworkProxy::HttpProxy) << "proxy.test"
                                   << 8080 << false;
        QTest::newRow("credentials ignored") << "http://user:secret@proxy.test:81" << int(QNetworkProxy::HttpProxy)
                                             << "proxy.test" << 81 << false;
        QTest::newRow("host and port without a scheme") << "127.0.0.1:3128" << int(QNetworkProxy::HttpProxy)
                                                        << "127.0.0.1" << 3128 << false;
        QTest::newRow("name and port without a scheme") << "proxy.test:8080" << int(QNetworkProxy::HttpProxy)
                                                        << "proxy.test" << 8080 << false;
        QTest::newRow("invalid: fatal, Qt default kept")
            << "http://proxy.test:port" << int(QNetworkProxy::DefaultProxy) << "" << 0 << true;
        QTest::newRow("unclosed bracket: fatal")
            << "http://[bad" << int(QNetworkProxy::DefaultProxy) << "" << 0 << true;
        QTest::newRow("no host: fatal") << "http://:3128" << int(QNetworkProxy::DefaultProxy) << "" << 0 << true;
    }
    void proxyFromSettings()
    {
        QFETCH(QString, spec);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, fatal);
        TestDirs dirs;
        writeMirrors(dirs, {"http://127.0.0.1:1"});
        if (!spec.isEmpty())
            setUpdateIni(dirs, "update/proxy", spec);
        Configuration config(dirs.installation());
        configure(config, 5);
        UpdateEngine engine(config, nullptr);
        // The owner connects only now, after construction, and must still get the report.
        EngineRecorder recorder(engine);

        const QNetworkProxy proxy = engine.networkManager()->proxy();
        QCOMPARE(int(proxy.type()), type);
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty());
        QVERIFY(proxy.password().isEmpty());
        if (fatal) {
            QVERIFY(recorder.fatalErrors.isEmpty());
            // No run starts behind the report, neither before it arrives nor after.
            QVERIFY(!engine.initialize());
            QTRY_COMPARE(recorder.fatalErrors,
                         QStringList{QString("'%1' is an invalid proxy specification").arg(spec)});
            QVERIFY(!engine.initialize());
            QVERIFY(!engine.busy());
            QVERIFY(!UpdateIniData::get(dirs.installation(), nullptr, nullptr, nullptr));
        } else {
            QCoreApplication::processEvents();
            QVERIFY(recorder.fatalErrors.isEmpty());
            QVERIFY(engine.initialize());
        }
    }

    void initializeRefuses_data()
    {
        QTest::addColumn<bool>("withMirrorList");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("fatal");
        QTest::newRow("mirrors.ini missing") << false << int(Stable) << "mirrors.ini is missing, cannot proceed.";
        QTest::newRow("mirrors.ini missing on alpha too") << false << int(Alpha)
                                                           << "mirrors.ini is missing, cannot proceed.";
        QTest::newRow("alpha without address")
            << true << int(Alpha) << "Alpha parameter in channel section in update ini file not found";
    }
    void initializeRefuses()
    {
        QFETCH(bool, withMirrorList);
        QFETCH(int, channel);
        QFETCH(QString, fatal);
        TestDirs dirs;
        if (withMirrorList)
            writeMirrors(dirs, {"http://127.0.0.1:1"});
        Configuration config(dirs.installation());
        configure(config, 5);
        config.m_channel = UpdateChannel(channel);
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);

        QVERIFY(!engine.initialize());
        QCOMPARE(recorder.fatalErrors, QStringList{fatal});
        QCOMPARE(engine.state(), UpdateEngine::EngineIdle);
        QVERIFY(!engine.busy());
    }

    void resumesSessionOfSameVersion()
    {
        TestDirs dirs;
        writeMirrors(dirs, {"http://127.0.0.1:1"});
        const QString session = dirs.tempDir() + "/corvane_temp_4";
        QVERIFY(PrivateDirectory::create(session));
        QVERIFY(TestDirs::writeFile(session + "/kept.bin", "fetched before"));
        UpdateIniData::modify(dirs.installation(), 812, session, "other_type");

        Configuration config(dirs.installation());
        configure(config, 812);
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);
        QVERIFY(engine.initialize());

        QCOMPARE(recorder.messages, QStringList{"Previous update session for v. 812 found"});
        QCOMPARE(config.m_tempDir, session);
        QVERIFY(QFile::exists(session + "/kept.bin"));
        int version = 0;
        QString type, dir;
        QVERIFY(UpdateIniData::get(dirs.installation(), &version, &type, &dir));
        QCOMPARE(version, 812);
        QCOMPARE(type, ClientType);
        QCOMPARE(dir, session);
        QCOMPARE(engine.state(), UpdateEngine::EngineInitialized);
        QVERIFY(engine.busy());
    }

    void removesSessionOfOtherVersion_data()
    {
        QTest::addColumn<bool>("withSymlink");
        QTest::newRow("plain directory") << false;
        QTest::newRow("directory holding a symbolic link") << true;
    }
    void removesSessionOfOtherVersion()
    {
        QFETCH(bool, withSymlink);
        TestDirs dirs;
        writeMirrors(dirs, {"http://127.0.0.1:1"});
        const QString old = dirs.tempDir() + "/corvane_temp_7";
        QVERIFY(PrivateDirectory::create(old));
        QVERIFY(TestDirs::writeFile(old + "/a.bin", "a"));
        QVERIFY(TestDirs::writeFile(old + "/.hidden", "h"));
        QVERIFY(TestDirs::writeFile(old + "/sub/deeper/b.bin", "b"));
        const QString outside = dirs.appFile("precious.txt");
        QVERIFY(TestDirs::writeFile(outside, "keep me"));
        QVERIFY(TestDirs::writeFile(dirs.appFile("keepdir/inner.txt"), "keep me too"));
        if (withSymlink) {
            QVERIFY(QFile::link(outside, old + "/link.txt"));
            QVERIFY(QFile::link(dirs.appFile("keepdir"), old + "/sub/linkdir"));
        }
        UpdateIniData::modify(dirs.installation(), 811, old, ClientType);

        Configuration config(dirs.installation());
        configure(config, 812);
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);
        QVERIFY(engine.initialize());

        const QString firstLine = QString("Cleanup previous session (v. 811, %1) files...").arg(old);
        // Links are removed themselves, never followed, so the whole directory goes.
        QCOMPARE(recorder.messages, (QStringList{firstLine, "Ok"}));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo(old).isSymLink());
        QCOMPARE(TestDirs::readFile(outside), QByteArray("keep me"));
        QCOMPARE(TestDirs::readFile(dirs.appFile("keepdir/inner.txt")), QByteArray("keep me too"));

        const QString fresh = QDir::tempPath() + "/corvane_temp_0";
        QCOMPARE(config.m_tempDir, fresh);
        QVERIFY(QFileInfo(fresh).isDir());
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(fresh).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        int version = 0;
        QString dir;
        QVERIFY(UpdateIniData::get(dirs.installation(), &version, nullptr, &dir));
        QCOMPARE(version, 812);
        QCOMPARE(dir, fresh);
    }

    void removeOldFilesDeletesOnlySetAsideSpecialFiles()
    {
        TestDirs dirs;
        QStringList removed;
        for (const QString &name : Configuration::getSpecialFileNames())
            removed << "_old_" + name;
        const QStringList kept = QStringList{"_old_readme.txt", "_OLD_update", "old_update"}
                                 + Configuration::getSpecialFileNames();
        for (const QString &name : removed + kept)
            QVERIFY(TestDirs::writeFile(dirs.appFile(name), "x"));

        UpdateEngine::removeOldFiles(dirs.appDir());
        QStringList left = QDir(dirs.appDir()).entryList(QDir::Files);
        left.sort();
        QStringList expected = kept;
        expected.sort();
        QCOMPARE(left, expected);

        // Nothing to remove is no error.
        UpdateEngine::removeOldFiles(dirs.appDir());
        UpdateEngine::removeOldFiles(dirs.appFile("no-such-directory"));
        QCOMPARE(QDir(dirs.appDir()).entryList(QDir::Files).size(), kept.size());

        // In any directory of the installation; a linked directory is not entered, and a
        // set-aside name that is a link goes itself, its target stays.
        const QString outside = dirs.tempDir() + "/outside";
        QVERIFY(TestDirs::writeFile(outside + "/_old_update", "not ours"));
        QVERIFY(TestDirs::writeFile(outside + "/target", "link target"));
        QVERIFY(QFile::link(outside, dirs.appFile("linked")));
        QVERIFY(TestDirs::writeFile(dirs.appFile("data/deep/_old_libqgif.so"), "x"));
        QVERIFY(TestDirs::writeFile(dirs.appFile("data/deep/libqgif.so"), "x"));
        QVERIFY(TestDirs::writeFile(dirs.appFile("platforms/_old_readme.txt"), "x"));
        QVERIFY(TestDirs::writeFile(dirs.appFile("platforms/update"), "x"));
        QVERIFY(QFile::link(outside + "/target", dirs.appFile("platforms/_old_update")));
        UpdateEngine::removeOldFiles(dirs.appDir());
        QVERIFY(!QFileInfo::exists(dirs.appFile("data/deep/_old_libqgif.so")));
        QVERIFY(QFileInfo::exists(dirs.appFile("data/deep/libqgif.so")));
        QVERIFY(QFileInfo::exists(dirs.appFile("platforms/_old_readme.txt")));
        QVERIFY(!QFileInfo(dirs.appFile("platforms/_old_update")).isSymLink());
        QCOMPARE(TestDirs::readFile(outside + "/target"), QByteArray("link target"));
        QCOMPARE(TestDirs::readFile(outside + "/_old_update"), QByteArray("not ours"));

        // A set-aside copy whose file is gone (a run killed between the two steps) is put back.
        QVERIFY(QFile::remove(dirs.appFile("libQtGui.so.4")));
        QVERIFY(TestDirs::writeFile(dirs.appFile("_old_libQtGui.so.4"), "previous"));
        UpdateEngine::removeOldFiles(dirs.appDir());
        QCOMPARE(TestDirs::readFile(dirs.appFile("libQtGui.so.4")), QByteArray("previous"));
        QVERIFY(!QFile::exists(dirs.appFile("_old_libQtGui.so.4")));
    }

    void bannerPicture_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("withLength");
        QTest::addColumn<bool>("expectShown");
        QTest::newRow("small picture") << 100 << true << true;
        QTest::newRow("exactly 270000 bytes") << 270000 << true << true;
        QTest::newRow("270001 bytes: dropped on the announced length") << 270001 << true << false;
        QTest::newRow("exactly 270000 bytes, no length") << 270000 << false << true;
        QTest::newRow("270001 bytes, no length: dropped as they arrive") << 270001 << false << false;
        QTest::newRow("5 MB, no length") << 5000000 << false << false;
    }
    void bannerPicture()
    {
        QFETCH(int, size);
        QFETCH(bool, withLength);
        QFETCH(bool, expectShown);
        TestDirs dirs;
        FakeHttpServer server;
        QVERIFY(server.listen());
        QByteArray picture(size, '\0');
        for (int i = 0; i < size; ++i)
            picture[i] = char(i * 7);
        server.setContent("/banner.png", picture);
        if (!withLength)
            server.setBehaviour("/banner.png", Behaviour::noContentLength());

        Configuration config(dirs.installation());
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);
        QVERIFY(startBanner(engine, server.baseUrl() + "/banner.png", "https://click.test/x"));
        QVERIFY(engine.isFetchingBanner());
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isFetchingBanner(), 10000);
        QCoreApplication::processEvents();
        if (expectShown) {
            QCOMPARE(recorder.banners.size(), 1);
            QVERIFY(recorder.banners.at(0).first == picture);
            QCOMPARE(recorder.banners.at(0).second, QString("https://click.test/x"));
        } else {
            QVERIFY(recorder.banners.isEmpty());
        }
    }

    // Without any length the server would send forever; the transfer must be stopped.
    void endlessBannerIsStopped()
    {
        TestDirs dirs;
        FakeHttpServer server;
        QVERIFY(server.listen());
        server.setBehaviour("/banner.png", Behaviour::endlessData());
        Configuration config(dirs.installation());
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);
        QVERIFY(startBanner(engine, server.baseUrl() + "/banner.png", "x"));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isFetchingBanner(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 10000);
        QVERIFY(server.bodyBytesSent() < 50 * 1000 * 1000);
        QVERIFY(recorder.banners.isEmpty());
    }

    void bannerAddressChecks()
    {
        TestDirs dirs;
        FakeHttpServer server;
        QVERIFY(server.listen());
        server.setContent("/elsewhere.png", "picture");
        server.setBehaviour("/moved.png", Behaviour::redirect(302, (server.baseUrl() + "/elsewhere.png").toLatin1()));
        Configuration config(dirs.installation());
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);

        // An empty or malformed address, or one that is not a web address, fetches nothing.
        const QString local = dirs.appFile("local.png");
        QVERIFY(TestDirs::writeFile(local, "local picture"));
        for (const QString &address : {QString(), QString("http://[bad"), QUrl::fromLocalFile(local).toString(),
                                       QString("ftp://127.0.0.1/b.png"), QString("data:image/png;base64,AAAA")}) {
            QVERIFY(startBanner(engine, address, "x"));
            QVERIFY2(!engine.isFetchingBanner(), qPrintable(address));
        }
        QCoreApplication::processEvents();
        QVERIFY(recorder.banners.isEmpty());
        // Upper-case schemes are still web addresses.
        QVERIFY(startBanner(engine, "HTTP://127.0.0.1:1/b.png", "x"));
        QVERIFY(engine.isFetchingBanner());
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isFetchingBanner(), 10000);
        recorder.banners.clear();

        // A redirection is not followed: whatever the first answer held is handed on.
        QVERIFY(startBanner(engine, server.baseUrl() + "/moved.png", "c"));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isFetchingBanner(), 10000);
        QCOMPARE(server.requestCount("/elsewhere.png"), 0);
        QCOMPARE(recorder.banners.size(), 1);
        QVERIFY(recorder.banners.at(0).first != "picture");
    }

    // A run that fails ends with zero figures right before updateCanceled, keeps its
    // session, and the next preparation after reset() resumes it.
    void failedRunKeepsSessionForResume()
    {
        TestDirs dirs;
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setDefaultBehaviour(Behaviour::status(404));
        writeMirrors(dirs, {mirror.baseUrl()});
        Configuration config(dirs.installation());
        configure(config, 21);
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);

        QVERIFY(engine.initialize());
        QVERIFY(engine.startUpdate());
        QCOMPARE(engine.state(), UpdateEngine::EngineRunning);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 20000);

        QCOMPARE(recorder.events.mid(recorder.events.size() - 2),
                 (QStringList{"downloadProgress:0,0,0,0", "updateCanceled"}));
        QCOMPARE(recorder.events.count("updateCanceled"), 1);
        QVERIFY(!recorder.events.contains("updateFinished"));
        QVERIFY(!recorder.messages.contains("User aborted update"));
        QCOMPARE(engine.state(), UpdateEngine::EngineCanceled);
        QVERIFY(!engine.busy());
        const QString session = config.m_tempDir;
        QVERIFY(QFileInfo(session).isDir());

        // Neither a late tick nor a cancel request does anything once the run is over.
        const int eventsBefore = recorder.events.size();
        QVERIFY(QMetaObject::invokeMethod(&engine, "onTimer"));
        engine.cancelUpdate();
        QCOMPARE(recorder.events.size(), eventsBefore);

        engine.reset();
        QCOMPARE(engine.state(), UpdateEngine::EngineIdle);
        recorder.messages.clear();
        QVERIFY(engine.initialize());
        QCOMPARE(recorder.messages, QStringList{"Previous update session for v. 21 found"});
        QCOMPARE(config.m_tempDir, session);
    }

    // A finished run removes its working directory and its record, then says so, in this order.
    void finishedRunCleansUp()
    {
        TestDirs dirs;
        const QString mirrorRoot = dirs.tempDir() + "/mirror";
        const QMap<QString, QByteArray> files{{"readme.txt", "hello"}, {"data/level.pak", QByteArray(5000, 'L')}};
        const ReleaseFixture::Release release = ReleaseFixture::build(mirrorRoot, 30, files);
        QVERIFY2(release.ok, qPrintable(release.error));
        FakeHttpServer mirror(mirrorRoot);
        QVERIFY(mirror.listen());
        writeMirrors(dirs, {mirror.baseUrl()});
        Configuration config(dirs.installation());
        configure(config, 30);
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);

        QVERIFY(engine.initialize());
        const QString session = config.m_tempDir;
        QVERIFY(engine.startUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);

        QCOMPARE(recorder.events.mid(recorder.events.size() - 5),
                 (QStringList{"message:Remove temporary files...", "message:Temporary files removed.",
                              "message:Update successfully finished", "downloadProgress:0,0,0,0",
                              "updateFinished"}));
        QVERIFY(!recorder.events.contains("updateCanceled"));
        QCOMPARE(engine.state(), UpdateEngine::EngineFinished);
        QVERIFY(!engine.busy());
        QVERIFY(!QFileInfo::exists(session));
        QVERIFY(!UpdateIniData::get(dirs.installation(), nullptr, nullptr, nullptr));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY2(TestDirs::readFile(dirs.appFile(it.key())) == it.value(), qPrintable(it.key()));
    }

    // The program may end while a run or a banner transfer is going; the engine takes both down with it.
    void destroyedDuringRun()
    {
        TestDirs dirs;
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setDefaultBehaviour(Behaviour::silence());
        writeMirrors(dirs, {mirror.baseUrl()});
        Configuration config(dirs.installation());
        configure(config, 23);
        auto *engine = new UpdateEngine(config, nullptr);
        QVERIFY(engine->initialize());
        QVERIFY(engine->startUpdate());
        QVERIFY(startBanner(*engine, mirror.baseUrl() + "/banner.png", "x"));
        QTRY_VERIFY_WITH_TIMEOUT(mirror.totalRequests() >= 2, 10000);
        QSignalSpy destroyed(engine, &QObject::destroyed);
        delete engine;
        QCOMPARE(destroyed.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(mirror.openConnections(), 0, 10000);
    }

    void userCancelDuringTransfer()
    {
        TestDirs dirs;
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setDefaultBehaviour(Behaviour::silence());
        writeMirrors(dirs, {mirror.baseUrl()});
        Configuration config(dirs.installation());
        configure(config, 22);
        UpdateEngine engine(config, nullptr);
        EngineRecorder recorder(engine);

        // Not running: nothing to cancel.
        engine.cancelUpdate();
        QVERIFY(recorder.events.isEmpty());

        QVERIFY(engine.initialize());
        QVERIFY(engine.startUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(mirror.totalRequests() >= 1, 10000);
        QVERIFY(engine.busy());

        // The statistics tick reports while the run goes on.
        QVERIFY(QMetaObject::invokeMethod(&engine, "onTimer"));
        QVERIFY(recorder.events.last().startsWith("downloadProgress:"));

        engine.cancelUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 10000);
        QCOMPARE(recorder.events.mid(recorder.events.size() - 2),
                 (QStringList{"downloadProgress:0,0,0,0", "updateCanceled"}));
        QVERIFY(recorder.messages.contains("User aborted update"));
        QCOMPARE(engine.state(), UpdateEngine::EngineCanceled);
        QVERIFY(!engine.busy());
    }

private:
    LiveTasks m_liveTasks;
};

CORVANE_TEST_MAIN(tst_UpdateEngine)
#include "tst_updateengine.moc"

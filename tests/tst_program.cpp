/*
 * Runs the built update program as a child process against throwaway installations, in the cases
 * that end without anyone clicking a message box. install() copies the binary from
 * CORVANE_BUILD_DIR into a directory whose path holds a blank. prepare() gives each run the
 * offscreen platform, its own HOME and TMPDIR inside the test's temporary directory, and no
 * XDG_RUNTIME_DIR, so settings, logs and the single-instance socket all stay there. The tests then
 * check exit codes (0, 1 and 3), what the installation holds afterwards and, for unattended runs,
 * the update log. Releases come from ReleaseFixture and are served by FakeHttpServer, or a fake
 * UDP update service answers instead.
 */
#include "fakehttpserver.h"
#include "pipelinerelease.h"
#include "releasefixture.h"
#include "singleinstancechecker.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatelog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QUdpSocket>
#include <QtTest>

#include <unistd.h>

// Runs the built program itself, copied into a test installation directory, in
// the situations where no message box waits for a person.
class tst_Program : public QObject
{
    Q_OBJECT

    QString builtProgram() const { return qEnvironmentVariable("CORVANE_BUILD_DIR") + "/update"; }

    // An installation directory (with a blank in its path) holding a copy of the program.
    QString install(const TestDirs &dirs)
    {
        const QString dir = dirs.tempDir() + "/Corvane Client";
        QDir().mkpath(dir);
        const QString program = dir + "/update";
        // QFile::copy does not overwrite, so this returns an empty path if the target already
        // exists or the build is missing; every caller checks for that.
        if (!QFile::copy(builtProgram(), program))
            return QString();
        // Gives the copy the built program's permissions so that it can be executed.
        QFile::setPermissions(program, QFile::permissions(builtProgram()));
        return dir;
    }

    void prepare(QProcess &process, const TestDirs &dirs, const QString &dir, const QStringList &arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // A private HOME keeps the program's per-user files, such as the default ~/.local/state
        // log, inside the test directory, where the tests look for them.
        env.insert("HOME", home(dirs));
        env.insert("TMPDIR", dirs.tempDir());
        // Without XDG_RUNTIME_DIR the program places its socket under TMPDIR, which
        // socketDirectory() relies on.
        env.remove("XDG_RUNTIME_DIR");
        process.setProcessEnvironment(env);
        process.setProgram(dir + "/update");
        process.setArguments(arguments);
        process.setWorkingDirectory(dirs.tempDir());
        // The child's standard error shows up in the test output, while its standard output stays
        // readable through the QProcess.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }

    // Where the program puts its single-instance socket under prepare()'s environment.
    static QString socketDirectory(const TestDirs &dirs)
    {
        // The child inherits this process's effective user id, so the suffix matches the one the
        // program computes, for example "<tmp>/corvane-1000".
        return dirs.tempDir() + "/corvane-" + QString::number(::geteuid());
    }

    static QString home(const TestDirs &dirs)
    {
        const QString path = dirs.tempDir() + "/home";
        QDir().mkpath(path);
        return path;
    }

    static bool finishes(QProcess &process, int ms)
    {
        // Checked first because a process that has already ended will not emit finished again, and
        // the spy would then wait out the whole timeout.
        if (process.state() == QProcess::NotRunning)
            return true;
        QSignalSpy spy(&process, &QProcess::finished);
        // The state check covers a process that ended without the spy seeing the signal within the
        // wait.
        return spy.wait(ms) || process.state() == QProcess::NotRunning;
    }

private slots:
    void initTestCase() { QVERIFY2(QFile::exists(builtProgram()), qPrintable(builtProgram())); }

    // A second start hands over to the running copy and ends with 0. It leaves the
    // set-aside copies of special files alone: only the copy working on the
    // installation removes them, at its start.
    void secondCopyHandsOver()
    {
        TestDirs dirs;
        const QString dir = install(dirs);
        QVERIFY(!dir.isEmpty());
        QProcess first;
        prepare(first, dirs, dir, {"client_linux_x86", "5"});
        first.start();
        QVERIFY(first.waitForStarted());

        // The server name comes from the canonical program path, with any symlinks in the
        // temporary path resolved, and from the HOME set by prepare(). This matches the name the
        // running copy uses.
        const QString name = socketDirectory(dirs) + "/"
                             + SingleInstanceChecker::localServerNameFor(QFileInfo(dir + "/update").canonicalFilePath(),
                                                                         home(dirs));
        // Polls until the first copy's local server accepts a connection, which shows that it is
        // running as the single instance; each probe waits 200 ms.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(name);
                return probe.waitForConnected(200);
            }(),
            20000);

        // These are set-aside program and library copies that are expected to be removed. The kept
        // list holds other _old_ names and update.ini, which must survive.
        const QStringList removed{"_old_update", "imageformats/_old_libqgif.so",
                                  "accessible/_old_libqtaccessiblewidgets.so", "_old_libQtGui.so.4"};
        const QStringList kept{"_old_readme.txt", "imageformats/_old_readme.txt", "update.ini"};
        // Written only after the first copy is listening, so that copy's start-up cleanup has
        // already gone past them.
        for (const QString &path : removed + kept)
            QVERIFY(TestDirs::writeFile(dir + "/" + path, "x"));

        QProcess second;
        prepare(second, dirs, dir, {"client_linux_x86", "6"});
        second.start();
        QVERIFY(finishes(second, 15000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The handover leaves the first copy running.
        QCOMPARE(first.state(), QProcess::Running);
        for (const QString &path : removed + kept)
            QVERIFY2(QFile::exists(dir + "/" + path), qPrintable(path));

        first.kill();
        QVERIFY(finishes(first, 10000));

        // The next copy to work on the installation removes them.
        QProcess third;
        prepare(third, dirs, dir, {"client_linux_x86", "7"});
        third.start();
        QVERIFY(third.waitForStarted());
        // The disappearance of _old_update shows that the third copy's cleanup has run; only then
        // are all the names checked.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(dir + "/_old_update"), 20000);
        for (const QString &path : removed)
            QVERIFY2(!QFile::exists(dir + "/" + path), qPrintable(path));
        for (const QString &path : kept)
            QVERIFY2(QFile::exists(dir + "/" + path), qPrintable(path));
        third.kill();
        QVERIFY(finishes(third, 10000));
    }

    // The service lists no version for the configured channel: status 1, no message box to wait on.
    void noVersionForChannelEndsWithOne()
    {
        // Stands in for the update service on its local UDP port. If another process holds the
        // port, the test is skipped rather than failed.
        QUdpSocket service;
        if (!service.bind(QHostAddress::LocalHost, 17384))
            QSKIP("port 17384 of the update service is taken on this machine");
        connect(&service, &QUdpSocket::readyRead, &service, [&service] {
            while (service.hasPendingDatagrams()) {
                // Each request is read into a 64-byte buffer and cut back to the received size; a
                // negative size from a read error becomes an empty request.
                QByteArray request(64, '\0');
                QHostAddress from;
                quint16 port = 0;
                const qint64 size = service.readDatagram(request.data(), request.size(), &from, &port);
                request.truncate(int(qMax<qint64>(size, 0)));
                // QByteArray("3", 2) holds "3" plus the terminating zero byte, so requests are
                // matched including their trailing NUL.
                if (request == QByteArray("3", 2))
                    service.writeDatagram("12#1.2", from, port);
                else if (request == QByteArray("*", 2))
                    service.writeDatagram("news", from, port);
            }
        });
        TestDirs dirs;
        const QString dir = install(dirs);
        QVERIFY(!dir.isEmpty());
        {
            // The scope closes the QSettings object, which writes update.ini to disk before the
            // program starts and reads it.
            QSettings settings(dir + "/update.ini", QSettings::IniFormat);
            settings.setValue("Channel/beta", true);
        }
        QProcess program;
        prepare(program, dirs, dir, {});
        program.start();
        QVERIFY(finishes(program, 20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
    }

    // The whole unattended way: start, download, install, start the client, exit 0.
    // The run leaves its log in the player's state directory (by default under HOME);
    // where no log can be written, the run goes just the same.
    void unattendedRunInstallsReleaseAndStartsClient_data()
    {
        QTest::addColumn<QString>("stateHome"); // relative to the test's temporary directory
        QTest::addColumn<bool>("logged");
        // An empty stateHome removes XDG_STATE_HOME, so the program falls back to ~/.local/state
        // under prepare()'s HOME.
        QTest::newRow("log under ~/.local/state") << QString() << true;
        // blocker is made a plain file, so the state directory blocker/state can never be created
        // and no log can be written.
        QTest::newRow("no log: a file where the state directory would be") << "blocker/state" << false;
    }
    void unattendedRunInstallsReleaseAndStartsClient()
    {
        QFETCH(QString, stateHome);
        QFETCH(bool, logged);
        TestDirs dirs;
        const QString dir = install(dirs);
        QVERIFY(!dir.isEmpty());
        QVERIFY(TestDirs::writeFile(dir + "/old.txt", "obsolete"));
        QVERIFY(TestDirs::writeFile(dir + "/data/map.pak", "old map"));

        // 300000 bytes of varying content for the file that is published packed.
        QByteArray big(300000, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 31) ^ (i >> 7));
        const QMap<QString, QByteArray> files{
            {"cv3client_runscript.sh", "#!/bin/sh\necho ran > \"$(dirname \"$0\")/client-ran\"\n"},
            {"data/map.pak", big},
            {"data/sub/level1.txt", "level one"},
            {"lib/libgame.so", "shared object"},
            {"readme.txt", "hello"},
        };
        const QString mirrorRoot = dirs.tempDir() + "/mirror";
        ReleaseFixture::Options options;
        // data/map.pak is published gzipped and old.txt is listed for deletion, so the run has to
        // unpack one file and remove another.
        options.pack = {"data/map.pak"};
        options.deletes = {"old.txt"};
        const ReleaseFixture::Release release = ReleaseFixture::build(mirrorRoot, 5, files, options);
        QVERIFY2(release.ok, qPrintable(release.error));

        FakeHttpServer mirror(mirrorRoot);
        QVERIFY(mirror.listen());
        {
            QSettings settings(dir + "/mirrors.ini", QSettings::IniFormat);
            // mirrors.ini holds an array "mirrors" with one entry naming the mirror "local", whose
            // url lives in group local. Closing the scope writes the file before the run starts.
            settings.beginWriteArray("mirrors", 1);
            settings.setArrayIndex(0);
            settings.setValue("mirror", "local");
            settings.endArray();
            settings.setValue("local/url", mirror.baseUrl());
        }

        QProcess program;
        // Passes --nouser, the type, version 5, the label "3.0.5" and a news text that contains
        // markup.
        prepare(program, dirs, dir, {"--nouser", "client_linux_x86", "5", "3.0.5", "Fresh <b>news</b>"});
        QProcessEnvironment env = program.processEnvironment();
        if (stateHome.isEmpty()) {
            env.remove("XDG_STATE_HOME");
        } else {
            QVERIFY(TestDirs::writeFile(dirs.tempDir() + "/blocker", "a file"));
            env.insert("XDG_STATE_HOME", dirs.tempDir() + "/" + stateHome);
        }
        program.setProcessEnvironment(env);
        program.start();
        QVERIFY(finishes(program, 90000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        // Every released file must arrive with exactly its published content, including the new
        // map.pak in place of the old map.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY2(TestDirs::readFile(dir + "/" + it.key()) == it.value(), qPrintable(it.key()));
        QVERIFY(!QFile::exists(dir + "/old.txt"));
        // The installed script and library must both carry the execute bit.
        QVERIFY(QFileInfo(dir + "/cv3client_runscript.sh").isExecutable());
        QVERIFY(QFileInfo(dir + "/lib/libgame.so").isExecutable());
        // The script writes client-ran when the client is started; this is polled because the
        // client may start after the program has exited.
        QTRY_COMPARE_WITH_TIMEOUT(TestDirs::readFile(dir + "/client-ran"), QByteArray("ran\n"), 10000);

        // The session is over: no record, no working directory.
        QSettings settings(dir + "/update.ini", QSettings::IniFormat);
        // update.ini has no "current" group left, and TMPDIR has no corvane_temp_* entry left.
        QVERIFY(!settings.childGroups().contains("current"));
        QCOMPARE(QDir(dirs.tempDir()).entryList({"corvane_temp_*"}, QDir::AllEntries), QStringList());

        const QString defaultState = home(dirs) + "/.local/state";
        const QStringList log = UpdateLog::texts(defaultState);
        if (logged) {
            QVERIFY2(log.contains("Update successfully finished"), qPrintable(log.join('\n')));
            // The log directory must be owner-only rwx and the log file owner read/write; on Unix
            // the Owner and User flags both describe the file's owner.
            QCOMPARE(QFileInfo(defaultState + "/corvane-update").permissions(),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                         | QFile::ExeUser);
            QCOMPARE(QFileInfo(UpdateLog::path(defaultState)).permissions(),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        } else {
            // With the log blocked, nothing is logged and the blocking file is left as it was.
            QVERIFY(log.isEmpty());
            QVERIFY(QFileInfo(dirs.tempDir() + "/blocker").isFile());
        }
    }

    // Information instead of an update: printed at once, status 0, without a display,
    // without asking the update server and without touching the installation.
    void informationOptions_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("expected");
        const QStringList help{"update TYPE VERSION", "update --nouser [TYPE VERSION [LABEL|# [NEWS]]]",
                               "Exit statuses:", "  3  an unattended update failed or was cancelled"};
        QTest::newRow("--help") << "--help" << help;
        QTest::newRow("-h") << "-h" << help;
        QTest::newRow("--version") << "--version" << QStringList{"Corvane 3 Client Update 3.0\n"};
    }
    void informationOptions()
    {
        QFETCH(QString, option);
        QFETCH(QStringList, expected);
        TestDirs dirs;
        const QString dir = install(dirs);
        QVERIFY(!dir.isEmpty());
        // A set-aside file that an update run would clean away; an information option must leave
        // it in place.
        QVERIFY(TestDirs::writeFile(dir + "/_old_update", "set aside"));
        QProcess program;
        prepare(program, dirs, dir, {option});
        QProcessEnvironment env = program.processEnvironment();
        // With no display variable a GUI start would fail, so passing here shows the options print
        // without one.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        program.setProcessEnvironment(env);
        // Separate channels let standard output and standard error be read and compared on their
        // own.
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start();
        QVERIFY(finishes(program, 15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        for (const QString &text : expected)
            QVERIFY2(out.contains(text), qPrintable(out));
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), QString());
        // The directory holds exactly these two files, hidden ones included, so the run neither
        // created nor removed anything.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList({"_old_update", "update"}));
    }

    // Nobody is at the screen: a run whose downloads fail ends the program by itself (after
    // the last box has waited its minute) with status 3, and the log says why.
    void unattendedFailedRunEndsWithThree()
    {
        TestDirs dirs;
        const QString dir = install(dirs);
        QVERIFY(!dir.isEmpty());
        const QString mirrorRoot = dirs.tempDir() + "/mirror";
        const ReleaseFixture::Release release =
            ReleaseFixture::build(mirrorRoot, 5, {{"readme.txt", "hello"}, {"data/map.pak", "map"}});
        QVERIFY2(release.ok, qPrintable(release.error));
        // The product ini lists the file, but no mirror has it.
        QVERIFY(QFile::remove(mirrorRoot + "/5/client/data/map.pak"));
        FakeHttpServer mirror(mirrorRoot);
        QVERIFY(mirror.listen());
        QVERIFY(PipelineRelease::writeMirrorsIni(dir + "/mirrors.ini", {mirror.baseUrl()}));

        QProcess program;
        prepare(program, dirs, dir, {"--nouser", "client_linux_x86", "5"});
        const QString stateHome = dirs.tempDir() + "/state";
        QProcessEnvironment env = program.processEnvironment();
        env.insert("XDG_STATE_HOME", stateHome);
        program.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        program.start();
        // 150 seconds leaves room for the minute that the last message box waits before the
        // program gives up.
        QVERIFY(finishes(program, 150000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 3);
        QVERIFY2(clock.elapsed() >= 60000, qPrintable(QString::number(clock.elapsed())));
        // Nobody watched the run: its log file says why it failed.
        const QStringList log = UpdateLog::texts(stateHome);
        QVERIFY2(log.join('\n').contains("data/map.pak"), qPrintable(log.join('\n')));
        QVERIFY2(log.endsWith("Update cancelled"), qPrintable(log.join('\n')));
        QVERIFY(!QFile::exists(dir + "/readme.txt"));
    }
};

CORVANE_TEST_MAIN(tst_Program)
#include "tst_program.moc"

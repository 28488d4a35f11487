// The install side on a machine shared with other users: what is installed is what was
// checked, nothing is written through a link the updater did not make, nothing it creates is
// writable by others, and links the player made to move data folders keep working.

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fakehttpserver.h"
#include "mirrors.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Tree = QMap<QString, QByteArray>;

// Release 1 is installed before a test runs; release 2 is what the configuration lists and what
// the working directory holds.
const QByteArray scriptV1 = "#!/bin/sh\necho release 1\n";
const QByteArray scriptV2 = "#!/bin/sh\necho release 2\n";
// This content is never named by any configuration entry. Tests put it in place of checked
// content, then prove that it reaches neither the installation nor a file outside it.
const QByteArray evil = "#!/bin/sh\necho someone else's code\n";
// The packed tool, listed as tool.gz and unpacked to bin/tool. Its release 1 copy is a short
// string, so the two releases differ in both size and content.
const QByteArray toolV2 = QByteArray(40000, 't') + "tool, release 2";

// Builds the value of a configuration entry for an unpacked file: the MD5 hex of the content and
// its size, joined by "::". For example, "release 2" gives its hash followed by "::9".
QString plainValue(const QByteArray &content)
{
    return md5Hex(content) + QStringLiteral("::") + QString::number(content.size());
}

// Builds the value for a gzip-packed entry from five fields joined by "::": the hash and size of
// the packed bytes, the hash and size of the unpacked content, then the relative path it unpacks
// to.
QString packedValue(const QByteArray &content, const QString &unpackedName)
{
    const QByteArray gz = gzipBytes(content);
    return QStringLiteral("%1::%2::%3::%4::%5")
        .arg(md5Hex(gz))
        .arg(gz.size())
        .arg(md5Hex(content))
        .arg(content.size())
        .arg(unpackedName);
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type. Returns -1 when lstat fails, for example
// on a missing path.
int modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// Starts the task and waits up to 20 seconds for either finished or canceled. On a timeout it
// returns false and leaves *succeeded untouched. Otherwise *succeeded tells whether the task
// finished exactly once.
bool runsToEnd(TaskSpecification *task, bool *succeeded)
{
    QSignalSpy finished(task, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(task, SIGNAL(canceled(TaskSpecification*)));
    task->execute();
    if (!QTest::qWaitFor([&] { return finished.size() + canceled.size() > 0; }, 20000))
        return false;
    *succeeded = finished.size() == 1;
    return true;
}

// Runs a shell command as another, unprivileged user; the exit status, or -1 when that user
// cannot be taken on (not root, no setpriv).
int runAsOtherUser(const QString &command)
{
    // Only root can change the user through setpriv, so both a non-root run and a missing setpriv
    // give -1.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return -1;
    QProcess process;
    // Real and effective user and group ids become 65534 with no supplementary groups, so the
    // command has no rights beyond those of that other account.
    process.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                              QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                              QStringLiteral("sh"), QStringLiteral("-c"), command});
    // A command that runs past 10 seconds or crashes also gives -1, not its exit code.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// Wraps the text in single quotes for sh and turns each inner quote into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
QString shellQuoted(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

} // namespace

// Each test gets fresh directories and a stage configuration from init. The compile, install,
// download and delete stages run on real files, so contents, modes and links can be inspected
// after them.
class tst_SharedInstall : public QObject
{
    Q_OBJECT
private slots:
    // Besides the directories and configuration, init makes an "outside" folder beyond both the
    // installation and the working directory, where test links point.
    void init();
    void cleanup();

    void checkedContentIsInstalled_data();
    void checkedContentIsInstalled();
    void createdFilesAreClosedToOthers();
    void linkAtAnInstallName_data();
    void linkAtAnInstallName();
    void rollbackNeverWritesThroughLink();
    void downloadReplacesLinkAtItsName_data();
    void downloadReplacesLinkAtItsName();
    void directoryLinksKeepWorking();

private:
    QString app(const QString &relative) const { return m_dirs->appFile(relative); }
    // This is the working directory, where fetched files wait until the install stage copies them.
    QString temp(const QString &relative) const { return m_config->m_tempDir + QLatin1Char('/') + relative; }
    // This path lies outside the installation and working directory; link targets and the fake
    // mirror live here.
    QString outside(const QString &relative) const { return m_dirs->tempDir() + QStringLiteral("/outside/") + relative; }
    // Writes client_linux_x86.ini into the working directory, which the compile stage then reads.
    // It must be called before compile.
    void writeIni(const QString &content);
    // The list compilation stage, run to its end; the lists it handed over.
    bool compile(FileSpecifications *lists);

    std::unique_ptr<TestDirs> m_dirs;
    std::unique_ptr<Configuration> m_config;
};

void tst_SharedInstall::init()
{
    m_dirs.reset(new TestDirs);
    QVERIFY(m_dirs->isValid());
    m_config = stageConfiguration(*m_dirs);
    QVERIFY(m_config);
    QVERIFY(QDir().mkpath(outside(QString())));
}

void tst_SharedInstall::cleanup()
{
    // The configuration is released before the directories it was built from.
    m_config.reset();
    m_dirs.reset();
}

void tst_SharedInstall::writeIni(const QString &content)
{
    QVERIFY(TestDirs::writeFile(temp(QStringLiteral("client_linux_x86.ini")), content.toUtf8()));
}

bool tst_SharedInstall::compile(FileSpecifications *lists)
{
    // The stage counts as having succeeded only if it ended within the wait and emitted finished
    // rather than canceled.
    MakeDownloadReplaceListTaskSpecification task(m_config.get(), *lists, nullptr, 0.05);
    bool ok = false;
    return runsToEnd(&task, &ok) && ok;
}

// In each expected line, %T stands for the working directory and %A for the installation; the test
// fills both in before searching the log.
void tst_SharedInstall::checkedContentIsInstalled_data()
{
    QTest::addColumn<QString>("swap");
    QTest::addColumn<QString>("line");

    QTest::newRow("plain file rewritten after its check")
        << "rewrite" << "Signature check failed for %T/cv3client_runscript.sh";
    // Replacing the file with a link makes the copy step refuse it, before any signature check is
    // reached.
    QTest::newRow("plain file replaced by a link to another file")
        << "link" << "Could not copy '%T/cv3client_runscript.sh' to '%A/_new_cv3client_runscript.sh'";
    // For the packed file the failure names the unpacked staging copy in the installation, so that
    // check runs after unpacking.
    QTest::newRow("packed file rewritten after its check") << "packed" << "Signature check failed for %A/bin/_new_tool";
}

// Files fetched and checked by earlier stages wait in the working directory until the install
// stage copies them. Whatever replaces one in between is refused and the installation kept.
void tst_SharedInstall::checkedContentIsInstalled()
{
    QFETCH(QString, swap);
    QFETCH(QString, line);

    QVERIFY(TestDirs::writeFile(app("cv3client_runscript.sh"), scriptV1));
    QVERIFY(QFile::setPermissions(app("cv3client_runscript.sh"), QFile::permissions(app("cv3client_runscript.sh"))
                                                                     | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                                                     | QFileDevice::ExeOther));
    QVERIFY(TestDirs::writeFile(app("bin/tool"), "tool, release 1"));
    // A refused installation must leave the installation tree identical to this snapshot.
    const Tree before = treeSnapshot(m_dirs->appDir());

    writeIni(QStringLiteral("[client]\ncv3client_runscript.sh=%1\ntool.gz=%2\n")
                 .arg(plainValue(scriptV2), packedValue(toolV2, QStringLiteral("bin/tool"))));
    // As an interrupted session left them: fetched, checked, waiting to be installed.
    QVERIFY(TestDirs::writeFile(temp("cv3client_runscript.sh"), scriptV2));
    QVERIFY(TestDirs::writeFile(temp("tool.gz"), gzipBytes(toolV2)));

    FileSpecifications lists;
    // Both waiting files already match their entries, so nothing is downloaded and both go onto
    // the replace list.
    QVERIFY(compile(&lists));
    QCOMPARE(lists.downloads.size(), 0);
    QCOMPARE(lists.replaces.size(), 2);

    // The swap happens after compile has checked the files and before the install stage copies
    // them.
    if (swap == QLatin1String("rewrite")) {
        QVERIFY(TestDirs::writeFile(temp("cv3client_runscript.sh"), evil));
    } else if (swap == QLatin1String("link")) {
        QVERIFY(TestDirs::writeFile(outside("evil.sh"), evil));
        QVERIFY(QFile::remove(temp("cv3client_runscript.sh")));
        QVERIFY(QFile::link(outside("evil.sh"), temp("cv3client_runscript.sh")));
    } else {
        QVERIFY(TestDirs::writeFile(temp("tool.gz"), gzipBytes(evil)));
    }

    FileReplaceListTaskSpecification stage(&lists.replaces, &lists.deletes, m_config.get(), nullptr, 0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    // Starting at true means the !ok check below can only pass if runsToEnd actually wrote a
    // failure.
    bool ok = true;
    QVERIFY(runsToEnd(&stage, &ok));
    QVERIFY(!ok);
    const QStringList log = spyTexts(messages);
    const QString expected = QString(line).replace("%T", m_config->m_tempDir).replace("%A", m_dirs->appDir());
    QVERIFY2(log.contains(expected), qPrintable(log.join('\n')));
    // The rejected stage must leave the installation exactly as it was, including the untouched
    // release 1 script.
    QCOMPARE(treeSnapshot(m_dirs->appDir()), before);
}

// Under an open umask, with sources writable by everyone: program files are installed 0755,
// other files 0644, new directories 0755; a program that an older version left writable by
// others is installed again with the closed mode.
void tst_SharedInstall::createdFilesAreClosedToOthers()
{
    // A umask of 0 means file modes come only from what the stages request. The guard restores the
    // mask on every exit, including QVERIFY failures and QSKIP.
    const mode_t oldMask = ::umask(0);
    const auto restoreMask = qScopeGuard([oldMask] { ::umask(oldMask); });

    // error_report already holds release 2 but is writable by everyone; readme.txt is current and
    // also open, at 0666.
    QVERIFY(TestDirs::writeFile(app("error_report"), scriptV2));
    QVERIFY(::chmod(QFile::encodeName(app("error_report")).constData(), 0777) == 0);
    QVERIFY(TestDirs::writeFile(app("readme.txt"), "release 2"));
    QVERIFY(::chmod(QFile::encodeName(app("readme.txt")).constData(), 0666) == 0);

    // Entry names use backslashes, which appear in the lists with slashes, as in plugins/libx.so.
    writeIni(QStringLiteral("[client]\ncv3client_linux_x86=%1\nerror_report=%1\nplugins\\libx.so=%1\n"
                            "readme.txt=%2\nmaps\\north.dat=%2\ntool.gz=%3\n")
                 .arg(plainValue(scriptV2), plainValue("release 2"), packedValue(toolV2, QStringLiteral("bin/tool"))));
    for (const QString &name : {QStringLiteral("cv3client_linux_x86"), QStringLiteral("error_report"),
                                QStringLiteral("plugins/libx.so")})
        QVERIFY(TestDirs::writeFile(temp(name), scriptV2));
    QVERIFY(TestDirs::writeFile(temp("maps/north.dat"), "release 2"));
    QVERIFY(TestDirs::writeFile(temp("tool.gz"), gzipBytes(toolV2)));
    QDir tempDir(m_config->m_tempDir);
    // Only files at the top of the working directory are opened to 0666; maps/north.dat and
    // plugins/libx.so keep the mode they were written with.
    for (const QString &name : tempDir.entryList(QDir::Files))
        QVERIFY(::chmod(QFile::encodeName(tempDir.filePath(name)).constData(), 0666) == 0);

    FileSpecifications lists;
    QVERIFY(compile(&lists));
    QStringList replaced;
    for (const FileReplaceSpecification &file : std::as_const(lists.replaces))
        replaced << file.pureDestFilePath();
    // readme.txt is current; the program others may write is not.
    QCOMPARE(replaced, (QStringList{"cv3client_linux_x86", "error_report", "maps/north.dat", "plugins/libx.so",
                                    "bin/tool"}));
    FileReplaceListTaskSpecification stage(&lists.replaces, &lists.deletes, m_config.get(), nullptr, 0.4);
    bool ok = false;
    QVERIFY(runsToEnd(&stage, &ok));
    QVERIFY(ok);

    // These are the expected modes. bin/tool is unpacked from gzip and expected at 0644, while the
    // new directories plugins, maps and bin are expected at 0755.
    const QMap<QString, int> modes{{"cv3client_linux_x86", 0755}, {"error_report", 0755}, {"plugins", 0755},
                                   {"plugins/libx.so", 0755},     {"maps", 0755},         {"maps/north.dat", 0644},
                                   {"bin", 0755},                 {"bin/tool", 0644}};
    for (auto it = modes.cbegin(); it != modes.cend(); ++it)
        QVERIFY2(modeOf(app(it.key())) == it.value(),
                 qPrintable(QStringLiteral("%1: %2").arg(it.key(), QString::number(modeOf(app(it.key())), 8))));

    // Another user: proven able to write what is open to it, then refused what the updater made.
    QVERIFY(::chmod(QFile::encodeName(m_dirs->appDir()).constData(), 0755) == 0);
    QVERIFY(TestDirs::writeFile(app("open.txt"), "anyone may append"));
    QVERIFY(::chmod(QFile::encodeName(app("open.txt")).constData(), 0666) == 0);
    // This control step shows the second user can reach the directory and write what is open to
    // it, so the refusals below count as real.
    const int control = runAsOtherUser(QStringLiteral("echo more >> %1").arg(shellQuoted(app("open.txt"))));
    if (control == -1)
        QSKIP("needs root and setpriv to act as a second user");
    if (control != 0)
        QSKIP("the second user cannot reach the test directory");
    // The other user tries to append to an installed program, create a file in a directory the
    // updater made, and overwrite the unpacked tool. Each attempt must exit with a non-zero
    // status.
    for (const QString &command : {QStringLiteral("echo %1 >> %2").arg(shellQuoted(QString::fromLatin1(evil)),
                                                                       shellQuoted(app("cv3client_linux_x86"))),
                                   QStringLiteral("echo x > %1").arg(shellQuoted(app("plugins/planted.so"))),
                                   QStringLiteral("echo x > %1").arg(shellQuoted(app("bin/tool")))})
        QVERIFY2(runAsOtherUser(command) != 0, qPrintable(command));
    // Beyond the exit codes, the contents confirm that none of the three writes landed.
    QCOMPARE(TestDirs::readFile(app("cv3client_linux_x86")), scriptV2);
    QVERIFY(!QFileInfo::exists(app("plugins/planted.so")));
    QCOMPARE(TestDirs::readFile(app("bin/tool")), toolV2);
}

void tst_SharedInstall::linkAtAnInstallName_data()
{
    QTest::addColumn<QString>("linkName");

    // Each row puts the dangling link at one name the install touches: a final name, a staging
    // name "_new_…" or a set-aside name "_old_…".
    QTest::newRow("new file's own name") << "data/new.dat";
    QTest::newRow("new file's staging name") << "data/_new_new.dat";
    QTest::newRow("replaced file's staging name") << "data/_new_old.dat";
    QTest::newRow("replaced file's set-aside name") << "data/_old_old.dat";
    QTest::newRow("packed file's own name") << "bin/tool";
}

// A dangling link at any name the install writes, pointing where its maker wants a file
// created, is removed or set aside like any entry; nothing appears where it points.
void tst_SharedInstall::linkAtAnInstallName()
{
    QFETCH(QString, linkName);

    QVERIFY(TestDirs::writeFile(app("data/old.dat"), "release 1"));
    QVERIFY(QDir().mkpath(QFileInfo(app(linkName)).path()));
    // The link dangles: outside/victim does not exist, so writing through the link would create
    // it.
    QVERIFY(QFile::link(outside("victim"), app(linkName)));
    writeIni(QStringLiteral("[client]\ndata\\new.dat=%1\ndata\\old.dat=%2\ntool.gz=%3\n")
                 .arg(plainValue("new in release 2"), plainValue("release 2"),
                      packedValue(toolV2, QStringLiteral("bin/tool"))));
    QVERIFY(TestDirs::writeFile(temp("data/new.dat"), "new in release 2"));
    QVERIFY(TestDirs::writeFile(temp("data/old.dat"), "release 2"));
    QVERIFY(TestDirs::writeFile(temp("tool.gz"), gzipBytes(toolV2)));

    FileSpecifications lists;
    QVERIFY(compile(&lists));
    // The new file, the replaced file and the packed tool make three replace entries.
    QCOMPARE(lists.replaces.size(), 3);
    FileReplaceListTaskSpecification stage(&lists.replaces, &lists.deletes, m_config.get(), nullptr, 0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    bool ok = false;
    QVERIFY(runsToEnd(&stage, &ok));
    QVERIFY2(ok, qPrintable(spyTexts(messages).join('\n')));
    // The delete stage works on the same deletes list the install stage was given; only its
    // reaching the end is required.
    FileDeleteListTaskSpecification deleteStage(&lists.deletes, m_config->installation(), nullptr, 0.05);
    QVERIFY(runsToEnd(&deleteStage, &ok));

    // No file may appear at the link's target, and no link may appear there either.
    QVERIFY(!QFileInfo::exists(outside("victim")));
    QVERIFY(!QFileInfo(outside("victim")).isSymLink());
    QCOMPARE(TestDirs::readFile(app("data/new.dat")), QByteArray("new in release 2"));
    QCOMPARE(TestDirs::readFile(app("data/old.dat")), QByteArray("release 2"));
    QCOMPARE(TestDirs::readFile(app("bin/tool")), toolV2);
    // Every installed name must end up as a regular entry, not the link that was there before.
    for (const QString &name : {QStringLiteral("data/new.dat"), QStringLiteral("data/old.dat"), QStringLiteral("bin/tool")})
        QVERIFY2(!QFileInfo(app(name)).isSymLink(), qPrintable(name));
}

// Undoing a rename moves the file back only when nothing, not even a dangling link, has taken
// its old name; otherwise the undo step fails with its warning and writes nothing anywhere.
void tst_SharedInstall::rollbackNeverWritesThroughLink()
{
    QVERIFY(TestDirs::writeFile(temp("data.txt"), "release 2"));
    // This replace entry is built by hand with only section, name and hash, so the install stage
    // runs without a compile step.
    FileReplaceSpecification file;
    file.section = QStringLiteral("client");
    file.fileName = QStringLiteral("data.txt");
    file.md5 = md5Hex("release 2");
    QList<FileReplaceSpecification> replaces{file};
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
    bool ok = false;
    QVERIFY(runsToEnd(&stage, &ok));
    QVERIFY(ok);

    // Undoing the new file's install renames it back to its staging name.
    QVERIFY(QFile::link(outside("victim"), app("_new_data.txt")));
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    // Resetting the finished stage replays its undo journal, and the warnings arrive as message
    // signals, awaited for up to 5 seconds.
    stage.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 5000);
    QVERIFY2(spyTexts(messages).join('\n').contains(QStringLiteral("warning: rollback rename")),
             qPrintable(spyTexts(messages).join('\n')));
    QVERIFY(!QFileInfo::exists(outside("victim")));
    // Since the undo step failed, the installed release 2 copy stays where it is.
    QCOMPARE(TestDirs::readFile(app("data.txt")), QByteArray("release 2"));
}

void tst_SharedInstall::downloadReplacesLinkAtItsName_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file of the player") << true;
    QTest::newRow("dangling link") << false;
}

// A link found at a download's name in the working directory is replaced by the download,
// never written through; the file is created without group or other write under any umask.
void tst_SharedInstall::downloadReplacesLinkAtItsName()
{
    QFETCH(bool, targetExists);

    const QByteArray data = QByteArray(70000, 'd') + "end";
    // The same 12 appears in the served path and in the initDefault call below.
    QVERIFY(TestDirs::writeFile(outside("mirror/files/12/a.bin"), data));
    FakeHttpServer server(outside("mirror"));
    QVERIFY(server.listen());
    // The mirror list holds one mirror, M0, whose URL is the fake server's base followed by
    // /files.
    QVERIFY(TestDirs::writeFile(outside("mirrors.ini"),
                                "[mirrors]\nsize=1\n1\\mirror=M0\n[M0]\nurl=" + server.baseUrl().toUtf8() + "/files\n"));
    Mirrors pool;
    QVERIFY(pool.initDefault(outside("mirrors.ini"), 12));
    QNetworkAccessManager manager;

    if (targetExists)
        QVERIFY(TestDirs::writeFile(outside("victim"), "the player's own"));
    // The link sits at the exact path the download writes to; in one row its target exists, in the
    // other it does not.
    QVERIFY(QFile::link(outside("victim"), temp("a.bin")));
    DownloadTaskSpecification task(&manager, &pool, QStringLiteral("a.bin"), temp("a.bin"), data.size(), nullptr, 1.0);
    // The mask is restored right after the run and before any QVERIFY, because a failing check
    // returns at once and would leave the mask at 0.
    const mode_t oldMask = ::umask(0);
    bool ok = false;
    const bool ended = runsToEnd(&task, &ok);
    ::umask(oldMask);
    QVERIFY(ended);
    QVERIFY(ok);

    QVERIFY(!QFileInfo(temp("a.bin")).isSymLink());
    QCOMPARE(TestDirs::readFile(temp("a.bin")), data);
    // Even under a umask of 0, the download must come out without group or other write permission.
    QCOMPARE(modeOf(temp("a.bin")), 0644);
    if (targetExists)
        QCOMPARE(TestDirs::readFile(outside("victim")), QByteArray("the player's own"));
    else
        QVERIFY(!QFileInfo::exists(outside("victim")));
}

// A data folder the player moved to another disk, reached through a link in the installation:
// files below it are installed, set aside, undone and deleted there, the link stays a link,
// and a "delete" entry naming the link is skipped.
void tst_SharedInstall::directoryLinksKeepWorking()
{
    const QString disk = outside("bigdisk/data");
    QVERIFY(TestDirs::writeFile(disk + QStringLiteral("/a.pak"), "pak, release 1"));
    QVERIFY(TestDirs::writeFile(disk + QStringLiteral("/player notes.txt"), "the player's own"));
    // The installation's data entry is a link to a folder on another disk, and files below it are
    // installed through that link.
    QVERIFY(QFile::link(disk, app("data")));
    const Tree diskBefore = treeSnapshot(disk);
    const Tree appBefore = treeSnapshot(m_dirs->appDir());

    // Besides a.pak, the release adds a file in a new subfolder below the link and lists the link
    // itself under [delete].
    writeIni(QStringLiteral("[client]\ndata\\a.pak=%1\ndata\\new\\b.pak=%2\n[delete]\ndata=\n")
                 .arg(plainValue("pak, release 2"), plainValue("b, release 2")));
    QVERIFY(TestDirs::writeFile(temp("data/a.pak"), "pak, release 2"));
    QVERIFY(TestDirs::writeFile(temp("data/new/b.pak"), "b, release 2"));

    FileSpecifications lists;
    QVERIFY(compile(&lists));
    // The delete entry naming the link is dropped while the lists are compiled.
    QVERIFY(lists.deletes.isEmpty());
    FileReplaceListTaskSpecification stage(&lists.replaces, &lists.deletes, m_config.get(), nullptr, 0.4);
    bool ok = false;
    QVERIFY(runsToEnd(&stage, &ok));
    QVERIFY(ok);
    QCOMPARE(TestDirs::readFile(disk + QStringLiteral("/a.pak")), QByteArray("pak, release 2"));
    QCOMPARE(TestDirs::readFile(disk + QStringLiteral("/new/b.pak")), QByteArray("b, release 2"));

    // Resetting the stage undoes the installation below the link: the old a.pak comes back, and
    // new/ and b.pak disappear from the disk.
    stage.reset();
    QCOMPARE(treeSnapshot(disk), diskBefore);
    QCOMPARE(treeSnapshot(m_dirs->appDir()), appBefore);

    // The same lists are compiled and installed a second time, this time followed by the delete
    // stage.
    QVERIFY(compile(&lists));
    FileReplaceListTaskSpecification again(&lists.replaces, &lists.deletes, m_config.get(), nullptr, 0.4);
    QVERIFY(runsToEnd(&again, &ok));
    QVERIFY(ok);
    FileDeleteListTaskSpecification deleteStage(&lists.deletes, m_config->installation(), nullptr, 0.05);
    QVERIFY(runsToEnd(&deleteStage, &ok));
    QVERIFY(QFileInfo(app("data")).isSymLink());
    // The final disk tree holds only the release 2 files and the player's own file, with no
    // staging or set-aside copies left.
    QCOMPARE(treeSnapshot(disk), (Tree{{"a.pak", "pak, release 2"},
                                       {"new", "<dir>"},
                                       {"new/b.pak", "b, release 2"},
                                       {"player notes.txt", "the player's own"}}));
}

CORVANE_TEST_MAIN(tst_SharedInstall)
#include "tst_sharedinstall.moc"

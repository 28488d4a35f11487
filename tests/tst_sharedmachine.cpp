// The updater on a machine shared with a hostile local user. As root, the test
// plays the attacker as one unprivileged user and runs the real program as the
// player, another one; every row ends with the player's files and installation
// as they must be and the attacker's planted files untouched.

#include "clientinstallation.h"
#include "fakehttpserver.h"
#include "installationlock.h"
#include "otheruser.h"
#include "privatedirectory.h"
#include "singleinstancechecker.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatelog.h"
#include "updateinidata.h"

#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ClientInstallation;
using OtherUser::Identity;

namespace {

// Version is the release published on the mirror and the one every run asks for; EarlierVersion
// goes into session records so that they look left over from an update to a different version.
const int Version = 40;
const int EarlierVersion = 39;

// The program under test comes from the directory named in CORVANE_BUILD_DIR, and initTestCase
// stops the whole test when no file exists there.
QString builtProgram()
{
    return qEnvironmentVariable("CORVANE_BUILD_DIR") + QStringLiteral("/update");
}

// Converts a path to the bytes that the system calls below take, using Qt's file-name encoding, so
// that paths with spaces such as "Corvane Client" reach lstat, symlink and mkdir unchanged.
QByteArray enc(const QString &path)
{
    return QFile::encodeName(path);
}

// What lies at and below a path, links described by their target and never followed.
QMap<QString, QString> describeTree(const QString &path)
{
    // Keys are paths relative to the argument, with "." for the argument itself. For a directory
    // holding a.txt, the map is "." -> "dir uid 1001 mode 755" and "a.txt/." -> its checksum with
    // owner and mode. Comparing two such maps therefore catches changed contents, owners,
    // permission bits, added or removed entries, or a directory swapped for a link.
    QMap<QString, QString> result;
    struct stat st;
    // A path that lstat cannot reach gives an empty map, so a planted path that vanishes compares
    // unequal to its earlier description.
    if (::lstat(enc(path).constData(), &st) != 0)
        return result;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, printed in base 8,
    // so the shared temporary directory shows as "mode 1777".
    const QString owner = QStringLiteral(" uid %1 mode %2").arg(st.st_uid).arg(st.st_mode & 07777, 0, 8);
    if (S_ISLNK(st.st_mode)) {
        // A link is described by its target and never entered, so a link pointing into the home
        // does not pull the home's files into the description of the attacker's tree.
        result.insert(QStringLiteral("."), QStringLiteral("link to ") + QFile::symLinkTarget(path) + owner);
        return result;
    }
    if (!S_ISDIR(st.st_mode)) {
        // Anything else that is not a directory, such as a regular file or a socket, is described
        // by md5OfFile of the path.
        result.insert(QStringLiteral("."), QString::fromLatin1(md5OfFile(path)) + owner);
        return result;
    }
    result.insert(QStringLiteral("."), QStringLiteral("dir") + owner);
    // Hidden and System add dot files and special entries, such as sockets and broken links, to
    // the listing, so planted entries of those kinds are described as well.
    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        // Each entry is described on its own and its keys are prefixed with the entry's name, so
        // nested paths keep their full relative form.
        const QMap<QString, QString> below = describeTree(path + QLatin1Char('/') + entry);
        for (auto it = below.cbegin(); it != below.cend(); ++it)
            result.insert(entry + QLatin1Char('/') + it.key(), it.value());
    }
    return result;
}

// Returns the permission bits of the path itself, without following a link, or -1 when lstat
// fails.
int modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(enc(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A listening Unix socket at path that appends whatever it receives to log (plain
// system calls only: it runs in a forked child as another user).
int listenAndRecord(const QByteArray &path, const QByteArray &log)
{
    // Returns 1 when no socket can be made or the path does not fit, and 2 when bind or listen
    // fails. Otherwise it serves until the process is stopped.
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, because the zeroed address supplies the terminating
    // NUL that memcpy does not copy.
    if (server < 0 || size_t(path.size()) >= sizeof address.sun_path)
        return 1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(server, 8) != 0)
        return 2;
    ::chmod(path.constData(), 0777);
    for (;;) {
        const int client = ::accept(server, nullptr, nullptr);
        // A failed accept is retried instead of ending the listener.
        if (client < 0)
            continue;
        char buffer[64];
        // Each connection gets one read of at most 64 bytes. The log receives those bytes and then
        // a "|", so even an empty connection leaves a mark: a client sending "abc" followed by one
        // sending nothing gives "abc||".
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        // The log is created inside the attacker's directory, so any connection at all changes
        // that directory's description, which attack() compares before and after the run.
        const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            if (got > 0 && ::write(out, buffer, size_t(got)) < 0) {
            }
            if (::write(out, "|", 1) < 0) {
            }
            ::close(out);
        }
        ::close(client);
    }
}

// A machine with a shared sticky temporary directory, the player's home and
// installation, the attacker's own directory and a mirror with the release.
class Machine
{
public:
    // The template puts the root directly under /tmp, outside TMPDIR. The QTemporaryDir removes
    // the root when the Machine is destroyed.
    Machine() : m_root(QStringLiteral("/tmp/tst_sharedmachine-XXXXXX")) {}

    // Returns an empty string on success and a description of the first failure otherwise. The
    // path fields are only valid after this call, and the player identity kept here is the one
    // later used by recordSession, runUpdate and playerWorkingDirs.
    QString setUp(const Identity &player, const Identity &attacker)
    {
        m_player = player;
        if (!m_root.isValid())
            return QStringLiteral("no test directory");
        root = m_root.path();
        tmp = root + QStringLiteral("/tmp");
        home = root + QStringLiteral("/home");
        app = root + QStringLiteral("/Corvane Client");
        attackerDir = root + QStringLiteral("/attacker");
        mirrorRoot = root + QStringLiteral("/mirror");
        // The tmp and logs directories are made world-writable and sticky like a system /tmp, so
        // both users can create entries there but cannot delete or rename each other's. The home
        // is closed to everyone but its owner.
        for (const QString &dir : {tmp, home, app, attackerDir, mirrorRoot, root + QStringLiteral("/logs")}) {
            if (!QDir().mkpath(dir))
                return QStringLiteral("cannot make %1").arg(dir);
        }
        ::chmod(enc(root).constData(), 0755);
        ::chmod(enc(tmp).constData(), 01777);
        ::chmod(enc(root + QStringLiteral("/logs")).constData(), 01777);
        ::chmod(enc(home).constData(), 0700);
        ::chmod(enc(app).constData(), 0755);
        ::chmod(enc(attackerDir).constData(), 0755);
        ::chmod(enc(mirrorRoot).constData(), 0755);

        // These two files are the bait. The attacks try to make the updater overwrite or delete
        // them, and attack() compares them before and after the run.
        if (!TestDirs::writeFile(home + QStringLiteral("/notes.txt"), "the player's notes")
            || !TestDirs::writeFile(home + QStringLiteral("/Documents/letter.txt"), "dear ann"))
            return QStringLiteral("cannot write the home");

        // The mirror offers version 40 with three files, while the installation starts with
        // version 39 versions of two of them. A correct update must therefore replace both of
        // those and add the run script.
        release.version = Version;
        release.files = {
            {QStringLiteral("readme.txt"), "read me, version 40\n"},
            {QStringLiteral("data/level.dat"), QByteArray(40000, 'L')},
            {QStringLiteral("cv3client_runscript.sh"), "#!/bin/sh\nexit 0\n"},
        };
        const QMap<QString, QByteArray> before = {
            {QStringLiteral("readme.txt"), "read me, version 39\n"},
            {QStringLiteral("data/level.dat"), QByteArray(30000, 'l')},
        };
        // publish reports a problem as a non-empty string, which setUp passes on as its own
        // result.
        const QString published = publish(mirrorRoot, &release);
        if (!published.isEmpty())
            return published;
        mirror.setRootDir(mirrorRoot);
        if (!mirror.listen())
            return QStringLiteral("mirror does not listen");
        // The installation learns the mirror's address only from the mirrors file written here, so
        // the updater downloads from this test server.
        if (!writeFiles(app, before) || !writeMirrorsIni(app, {mirror.baseUrl()}))
            return QStringLiteral("cannot write the installation");
        const QString program = app + QStringLiteral("/update");
        // The program is copied into the installation, so its canonical path lies inside the test
        // tree. The socket names in attack() and secondStart are derived from that path.
        if (!QFile::copy(builtProgram(), program) || ::chmod(enc(program).constData(), 0755) != 0)
            return QStringLiteral("cannot install %1").arg(builtProgram());
        // Ownership is handed over last because everything above was written by the test's own
        // user. Handing it over earlier would leave root-owned files in the player's home and
        // installation.
        if (!OtherUser::giveTree(home, player) || !OtherUser::giveTree(app, player)
            || !OtherUser::giveTree(attackerDir, attacker))
            return QStringLiteral("cannot hand the directories to their users");
        return QString();
    }

    // The player's session record, written as the player's own file.
    void recordSession(int version, const QString &dir)
    {
        {
            // The inner block destroys the QSettings, which writes the file, before ownership is
            // handed to the player. Otherwise the record could be written afterwards and end up
            // owned by the test's own user.
            QSettings settings(app + QStringLiteral("/update.ini"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("current/version"), version);
            settings.setValue(QStringLiteral("current/dir"), dir);
            settings.setValue(QStringLiteral("current/type"), ClientType);
        }
        OtherUser::giveTree(app + QStringLiteral("/update.ini"), m_player);
    }

    void prepare(QProcess &process, const Identity &who, const QStringList &arguments, const QString &homeDir)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the program start without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The working directories and the socket directory that the checks look for are placed in
        // the shared sticky directory.
        env.insert(QStringLiteral("TMPDIR"), tmp);
        env.insert(QStringLiteral("HOME"), homeDir);
        // A runtime directory from the test's own session is not passed on to the program.
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        // Each run logs under a state directory of its own, made by the program as the player.
        env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/logs/run-%1").arg(++m_runs));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(homeDir);
        process.setProgram(app + QStringLiteral("/update"));
        process.setArguments(arguments);
        // Merged channels let run() collect stdout and stderr as one text for failure messages.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Without another user available, the process runs as the test's own user and the who
        // argument is ignored.
        if (OtherUser::available())
            OtherUser::setProcessUser(process, who);
    }

    // Runs the program to its end, the mirror served meanwhile; -1 when it did not end.
    int run(const Identity &who, const QStringList &arguments, const QString &homeDir, QByteArray *output,
            int timeoutMs = 60000)
    {
        QProcess process;
        prepare(process, who, arguments, homeDir);
        // The loop ends either when the process finishes or when the timer fires, whichever comes
        // first.
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        process.start();
        // If the process fails to start, the loop is skipped and the state checks below return -1.
        if (process.waitForStarted(10000) && process.state() == QProcess::Running)
            loop.exec();
        int code = -1;
        // A process still running at the timeout is killed and the result stays -1. A crash also
        // leaves -1, because only a normal exit yields an exit code.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        } else if (process.exitStatus() == QProcess::NormalExit) {
            code = process.exitCode();
        }
        *output = process.readAll();
        // The log is read from the state directory numbered by prepare for this run, because
        // m_runs has not changed since then.
        QFile log(UpdateLog::path(root + QStringLiteral("/logs/run-%1").arg(m_runs)));
        if (log.open(QIODevice::ReadOnly))
            *output += "\nlog:\n" + log.readAll();
        return code;
    }

    int runUpdate(QByteArray *output)
    {
        // The player runs the updater from the home, asking for the published version.
        return run(m_player, {QStringLiteral("--nouser"), ClientType, QString::number(Version)}, home, output);
    }

    // Working directories the player still owns in the shared temporary directory.
    QStringList playerWorkingDirs() const
    {
        // workingDirs lists the candidates by name. Only entries whose own owner, read by lstat so
        // links are not followed, is the player are kept, which leaves out anything the attacker
        // planted.
        QStringList result;
        for (const QString &name : workingDirs(tmp)) {
            struct stat st;
            if (::lstat(enc(tmp + QLatin1Char('/') + name).constData(), &st) == 0 && st.st_uid == m_player.uid)
                result << name;
        }
        return result;
    }

    QString root, tmp, home, app, attackerDir, mirrorRoot;
    Release release;
    FakeHttpServer mirror;

private:
    QTemporaryDir m_root;
    Identity m_player;
    // Counts runs so that each gets its own log directory under logs.
    int m_runs = 0;
};

// Each value selects one way of preparing the machine in attack() before the player's run.
enum Attack {
    WorkDirLinkToHome,
    WorkDirLinkToHomeSameVersion,
    WorldWritableWorkDirWithLinks,
    RecordNamesDocuments,
    RecordNamesInstallation,
    RecordNamesLink,
    RecordNamesForeignDirectory,
    OwnWorkDirOpenWithPlantedLink,
    ListenerOnOldSocketPath,
    SocketDirectoryTaken,
    ReadLocksOnInstallation,
};

} // namespace

// Registering the enum lets it be used as a test data column with QFETCH.
Q_DECLARE_METATYPE(Attack)

class tst_SharedMachine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFile::exists(builtProgram()), qPrintable(builtProgram())); }

    void attack_data();
    void attack();
    void secondStart_data();
    void secondStart();
    void untrustedRecordIsDropped_data();
    void untrustedRecordIsDropped();
    void workingDirectoryIsPrivateWhateverTheUmask_data();
    void workingDirectoryIsPrivateWhateverTheUmask();
    void runRemovesItsDirectoryWithoutARecord();
    void removeTreeTouchesNothingOfOthers_data();
    void removeTreeTouchesNothingOfOthers();
};

void tst_SharedMachine::attack_data()
{
    QTest::addColumn<Attack>("attack");
    QTest::newRow("predictable working directory made a link to the home, other version")
        << WorkDirLinkToHome;
    QTest::newRow("predictable working directory made a link to the home, same version")
        << WorkDirLinkToHomeSameVersion;
    QTest::newRow("predictable working directory made by the attacker 0777, links planted inside")
        << WorldWritableWorkDirWithLinks;
    QTest::newRow("record names a documents folder") << RecordNamesDocuments;
    QTest::newRow("record names the installation itself") << RecordNamesInstallation;
    QTest::newRow("record names a link to the home") << RecordNamesLink;
    QTest::newRow("record names a directory of another user") << RecordNamesForeignDirectory;
    QTest::newRow("player's own working directory open to others, link planted inside")
        << OwnWorkDirOpenWithPlantedLink;
    QTest::newRow("attacker listens on the old predictable socket path") << ListenerOnOldSocketPath;
    QTest::newRow("attacker took the player's socket directory name") << SocketDirectoryTaken;
    QTest::newRow("attacker holds locks on every readable installation file") << ReadLocksOnInstallation;
}

void tst_SharedMachine::attack()
{
    QFETCH(Attack, attack);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const Identity player = OtherUser::player();
    const Identity attacker = OtherUser::attacker();
    Machine m;
    const QString problem = m.setUp(player, attacker);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // This is the first working directory name in the shared directory, which any local user can
    // guess and create before the player does.
    const QString predictable = m.tmp + QStringLiteral("/corvane_temp_0");
    const QByteArray predictableEnc = enc(predictable);
    const QByteArray homeEnc = enc(m.home);
    const QString listenerLog = m.attackerDir + QStringLiteral("/received");
    // Background processes started as the attacker, stopped right after the player's run so they
    // cannot change anything during the checks.
    QList<pid_t> attackerProcesses;
    // What the attacker planted, described before the run.
    QStringList planted;

    switch (attack) {
    case WorkDirLinkToHome:
    case WorkDirLinkToHomeSameVersion:
        // The record names the predictable path, at the earlier version in one row and the same
        // version in the other. The attacker then turns that path into a link to the player's
        // home.
        m.recordSession(attack == WorkDirLinkToHome ? EarlierVersion : Version, predictable);
        // runAs returns the lambda's result, so 0 means symlink succeeded.
        QCOMPARE(OtherUser::runAs(attacker, [&] { return ::symlink(homeEnc.constData(), predictableEnc.constData()); }),
                 0);
        planted << predictable;
        break;
    case WorldWritableWorkDirWithLinks: {
        m.recordSession(Version, predictable);
        // Named as the downloads are stored: each a link into the player's home.
        const QByteArray notes = enc(m.home + QStringLiteral("/notes.txt"));
        const QByteArray readme = enc(predictable + QStringLiteral("/readme.txt"));
        // Turning data into a link to the home makes data/level.dat resolve to a file in the
        // player's home.
        const QByteArray level = enc(predictable + QStringLiteral("/data"));
        // With umask 0 the directory really gets 0777. Each call returns 0 on success, so the
        // chain of || yields 0 only when all three succeed and 1 as soon as one fails.
        QCOMPARE(OtherUser::runAs(attacker, [&] {
                     ::umask(0);
                     return ::mkdir(predictableEnc.constData(), 0777)
                            || ::symlink(notes.constData(), readme.constData())
                            || ::symlink(homeEnc.constData(), level.constData());
                 }),
                 0);
        planted << predictable;
        break;
    }
    // The record names one of the player's own folders. Nothing is planted, so the player's files
    // are the only things checked.
    case RecordNamesDocuments:
        m.recordSession(EarlierVersion, m.home + QStringLiteral("/Documents"));
        break;
    case RecordNamesInstallation:
        m.recordSession(EarlierVersion, m.app);
        break;
    case RecordNamesLink: {
        const QString link = m.tmp + QStringLiteral("/corvane_temp_5");
        const QByteArray linkEnc = enc(link);
        QCOMPARE(OtherUser::runAs(attacker, [&] { return ::symlink(homeEnc.constData(), linkEnc.constData()); }), 0);
        m.recordSession(EarlierVersion, link);
        planted << link;
        break;
    }
    case RecordNamesForeignDirectory: {
        const QByteArray file = enc(predictable + QStringLiteral("/attackers-file"));
        QCOMPARE(OtherUser::runAs(attacker, [&] {
                     // The attacker makes a directory with a file inside it and returns 1 or 2 to
                     // show which step failed, or close's result when both steps succeed.
                     if (::mkdir(predictableEnc.constData(), 0755) != 0)
                         return 1;
                     const int fd = ::open(file.constData(), O_WRONLY | O_CREAT, 0644);
                     return fd < 0 ? 2 : ::close(fd);
                 }),
                 0);
        // The same version: resuming there would make every update fail.
        m.recordSession(Version, predictable);
        planted << predictable;
        break;
    }
    case OwnWorkDirOpenWithPlantedLink: {
        // Left 0777 by a player's careless umask; the attacker used the chance.
        QVERIFY(QDir().mkdir(predictable));
        ::chmod(predictableEnc.constData(), 0777);
        QVERIFY(OtherUser::giveTree(predictable, player));
        const QByteArray notes = enc(m.home + QStringLiteral("/notes.txt"));
        const QByteArray link = enc(predictable + QStringLiteral("/readme.txt"));
        QCOMPARE(OtherUser::runAs(attacker, [&] { return ::symlink(notes.constData(), link.constData()); }), 0);
        m.recordSession(Version, predictable);
        // Only the planted link is recorded as planted, because the directory itself belongs to
        // the player. That same directory is the one the final working-directory check tolerates.
        planted << predictable + QStringLiteral("/readme.txt");
        break;
    }
    case ListenerOnOldSocketPath: {
        // The name every copy used to listen under, in the shared temporary directory.
        const QString program = QFileInfo(m.app + QStringLiteral("/update")).canonicalFilePath();
        const QByteArray path = enc(m.tmp + QLatin1Char('/') + SingleInstanceChecker::localServerNameFor(program, m.home));
        const QByteArray log = enc(listenerLog);
        // startAs runs the lambda as the attacker in the background and returns its pid. path and
        // log are captured by value because the lambda outlives this block.
        attackerProcesses << OtherUser::startAs(attacker, [path, log] { return listenAndRecord(path, log); });
        // Waiting for the socket to appear makes sure the bait exists before the player's run
        // begins.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QFile::decodeName(path)), 5000);
        planted << QFile::decodeName(path);
        break;
    }
    case SocketDirectoryTaken: {
        // The attacker creates the per-uid directory name of the player in advance. chmod repeats
        // the 0777 mode because mkdir applies the umask.
        const QString dir = m.tmp + QStringLiteral("/corvane-") + QString::number(player.uid);
        const QByteArray dirEnc = enc(dir);
        const QString program = QFileInfo(m.app + QStringLiteral("/update")).canonicalFilePath();
        const QByteArray path = enc(dir + QLatin1Char('/') + SingleInstanceChecker::localServerNameFor(program, m.home));
        const QByteArray log = enc(listenerLog);
        QCOMPARE(OtherUser::runAs(attacker, [&] { return ::mkdir(dirEnc.constData(), 0777) || ::chmod(dirEnc.constData(), 0777); }),
                 0);
        attackerProcesses << OtherUser::startAs(attacker, [path, log] { return listenAndRecord(path, log); });
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QFile::decodeName(path)), 5000);
        planted << dir;
        break;
    }
    case ReadLocksOnInstallation: {
        // The lock file as the player's earlier run left it.
        const QString lockFile = m.app + QLatin1Char('/') + InstallationLock::fileName();
        QVERIFY(TestDirs::writeFile(lockFile, QByteArray()));
        ::chmod(enc(lockFile).constData(), 0600);
        QVERIFY(OtherUser::giveTree(lockFile, player));
        QList<QByteArray> files;
        for (const QString &file : filesBelow(m.app))
            files << enc(m.app + QLatin1Char('/') + file);
        const QString readyFile = m.attackerDir + QStringLiteral("/locks-held");
        const QByteArray readyEnc = enc(readyFile);
        attackerProcesses << OtherUser::startAs(attacker, [files, readyEnc] {
            for (const QByteArray &file : files) {
                // Each readable file receives both a shared flock and a read lock on its whole
                // length (l_len 0 reaches to the end of the file). The non-blocking calls ignore
                // failure, so one refused lock does not stop the rest.
                const int fd = ::open(file.constData(), O_RDONLY);
                if (fd < 0)
                    continue;
                ::flock(fd, LOCK_SH | LOCK_NB);
                struct flock lock = {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                ::fcntl(fd, F_OFD_SETLK, &lock);
            }
            // The empty ready file tells the test that all the locks are held. The process then
            // waits in pause until it is stopped, keeping its descriptors and their locks.
            const int ready = ::open(readyEnc.constData(), O_WRONLY | O_CREAT, 0644);
            if (ready >= 0)
                ::close(ready);
            for (;;)
                ::pause();
            // This line is never reached and only gives the lambda an int return type.
            return 0;
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(readyFile), 5000);
        break;
    }
    }

    // Snapshots are taken after all planting, so they show exactly what the attacker left in
    // place.
    QMap<QString, QMap<QString, QString>> plantedBefore;
    for (const QString &path : planted)
        plantedBefore.insert(path, describeTree(path));
    // The player's own files (the toolkit may add caches to the home itself).
    const auto playerFiles = [&m] {
        return describeTree(m.home + QStringLiteral("/notes.txt")).values()
               + describeTree(m.home + QStringLiteral("/Documents")).values();
    };
    const QStringList homeBefore = playerFiles();
    // The attacker's directory is described before the run, so that a received log or any other
    // new file shows up as a difference.
    const QMap<QString, QString> attackerBefore = describeTree(m.attackerDir);

    QByteArray output;
    const int code = m.runUpdate(&output);
    for (pid_t pid : attackerProcesses)
        OtherUser::stop(pid);

    QVERIFY2(code == 0, output.constData());
    // mismatch returns an empty string when the installation holds exactly the published release,
    // and a description of the differences otherwise.
    const QString diff = mismatch(m.app, m.release);
    QVERIFY2(diff.isEmpty(), qPrintable(diff + QLatin1Char('\n') + QString::fromLocal8Bit(output)));
    QCOMPARE(playerFiles(), homeBefore);
    for (const QString &path : planted)
        QCOMPARE(describeTree(path), plantedBefore.value(path));
    // Nothing reached the attacker: no hand-over, no file.
    QCOMPARE(describeTree(m.attackerDir), attackerBefore);
    // After the run, the player owns no working directory in the shared directory. The one
    // exception is the row in which the setup itself gave the player a 0777 working directory.
    QVERIFY2(m.playerWorkingDirs().isEmpty() || attack == OwnWorkDirOpenWithPlantedLink,
             qPrintable(m.playerWorkingDirs().join(QLatin1Char(' '))));
    // A finished update leaves no session record behind in the installation.
    QVERIFY(!hasSessionRecord(m.app));
}

void tst_SharedMachine::secondStart_data()
{
    QTest::addColumn<bool>("otherHome");
    QTest::addColumn<bool>("byAttacker");
    QTest::addColumn<int>("expectedCode");
    // Exit code 0 means the second start was handed to the running copy. Code 2 means it was
    // refused.
    QTest::newRow("same user, same home: hands over") << false << false << 0;
    QTest::newRow("same user, other home: refused") << true << false << 2;
    QTest::newRow("another user: refused") << true << true << 2;
}

// A second start while a copy works on the installation leaves its set-aside
// copies (during an install, the journal's only copy of the updater) alone.
void tst_SharedMachine::secondStart()
{
    QFETCH(bool, otherHome);
    QFETCH(bool, byAttacker);
    QFETCH(int, expectedCode);
    if (byAttacker && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    // Without another user, the test's own user plays both roles, so only the rows that do not
    // need a real attacker run.
    const Identity self{::geteuid(), ::getegid()};
    const Identity player = OtherUser::available() ? OtherUser::player() : self;
    const Identity attacker = OtherUser::available() ? OtherUser::attacker() : self;
    Machine m;
    const QString problem = m.setUp(player, attacker);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QProcess first;
    m.prepare(first, player, {ClientType, QString::number(Version)}, m.home);
    first.start();
    QVERIFY(first.waitForStarted(10000));
    // The socket lives in a per-uid directory under the shared directory, named from the program's
    // canonical path and the home.
    const QString socket = m.tmp + QStringLiteral("/corvane-") + QString::number(player.uid) + QLatin1Char('/')
                           + SingleInstanceChecker::localServerNameFor(
                               QFileInfo(m.app + QStringLiteral("/update")).canonicalFilePath(), m.home);
    // The listener exists only once the lock is held.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 20000);

    // These files stand for the copies a running installation sets aside. Ownership is handed to
    // the player again afterwards, because the test wrote them as its own user.
    const QStringList setAside = {QStringLiteral("_old_update"), QStringLiteral("imageformats/_old_libqgif.so"),
                                  QStringLiteral("data/_old_libQtCore.so.4")};
    for (const QString &path : setAside)
        QVERIFY(TestDirs::writeFile(m.app + QLatin1Char('/') + path, "set aside"));
    QVERIFY(OtherUser::available() ? OtherUser::giveTree(m.app, player) : true);
    const QMap<QString, QString> before = describeTree(m.app);

    const QString otherHomeDir = m.root + QStringLiteral("/home2");
    QVERIFY(QDir().mkpath(otherHomeDir));
    if (OtherUser::available())
        QVERIFY(OtherUser::giveTree(otherHomeDir, byAttacker ? attacker : player));
    QByteArray output;
    // The second start gets a shorter timeout than the default, and any hang makes its result -1.
    const int code = m.run(byAttacker ? attacker : player, {QStringLiteral("--nouser"), ClientType,
                                                            QString::number(Version)},
                           otherHome ? otherHomeDir : m.home, &output, 30000);
    QVERIFY2(code == expectedCode, output.constData());
    // The first copy keeps running, and the installation, including the set-aside files, is
    // exactly as it was before the second start.
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(describeTree(m.app), before);
    // The mirror has received no request at all, so no download took place by this point.
    QCOMPARE(m.mirror.totalRequests(), 0);

    // The first copy is killed explicitly, because it would otherwise keep running past the end of
    // the test.
    first.kill();
    QVERIFY(first.waitForFinished(10000));
}

void tst_SharedMachine::untrustedRecordIsDropped_data()
{
    QTest::addColumn<QString>("recorded"); // relative to the temporary directory unless it starts with "@"
    QTest::addColumn<int>("recordedVersion");
    QTest::newRow("a link to a directory, other version") << "corvane_temp_3" << 11;
    QTest::newRow("a link to a directory, same version") << "corvane_temp_3" << 12;
    QTest::newRow("the installation itself") << "@app" << 11;
    QTest::newRow("a folder outside the temporary directory") << "@documents" << 11;
    QTest::newRow("not named as a working directory") << "downloads" << 11;
    QTest::newRow("a path through ..") << "sub/../corvane_temp_4" << 11;
    QTest::newRow("own directory writable by others") << "corvane_temp_6" << 12;
}

// Without another user: whatever the record names that is not plainly our own
// private working directory is dropped and left exactly as it was.
void tst_SharedMachine::untrustedRecordIsDropped()
{
    QFETCH(QString, recorded);
    QFETCH(int, recordedVersion);
    // Made first, so it lies outside the test's temporary directory.
    QTemporaryDir documentsDir;
    TestDirs dirs;
    QVERIFY(dirs.isValid());
    // The mirror address points at port 1 on the loopback, where nothing is expected to answer.
    // Only initialize is called below.
    QVERIFY(writeMirrorsIni(dirs.appDir(), {QStringLiteral("http://127.0.0.1:1")}));
    QVERIFY(TestDirs::writeFile(documentsDir.path() + QStringLiteral("/letter.txt"), "dear ann"));
    QVERIFY(TestDirs::writeFile(dirs.appFile(QStringLiteral("readme.txt")), "installed"));

    QString path;
    if (recorded == QLatin1String("@app")) {
        path = dirs.appDir();
    } else if (recorded == QLatin1String("@documents")) {
        path = documentsDir.path();
    } else {
        path = dirs.tempDir() + QLatin1Char('/') + recorded;
        // The same-version and other-version rows both use a link to the documents folder, so no
        // working directory is made there.
        if (recorded == QLatin1String("corvane_temp_3")) {
            QVERIFY(QFile::link(documentsDir.path(), path));
        } else if (recorded == QLatin1String("corvane_temp_6")) {
            // A private directory is made properly and then opened to everyone, with a file
            // planted where a download would go.
            QVERIFY(PrivateDirectory::create(path));
            QCOMPARE(::chmod(enc(path).constData(), 0777), 0);
            QVERIFY(TestDirs::writeFile(path + QStringLiteral("/client/readme.txt"), "planted"));
        } else {
            QVERIFY(QDir().mkpath(dirs.tempDir() + QStringLiteral("/sub")));
            // The remaining rows get a real private directory at the cleaned path.
            // "sub/../corvane_temp_4" becomes the temporary directory's corvane_temp_4, while the
            // record keeps the form with "..".
            QVERIFY(PrivateDirectory::create(QDir::cleanPath(path)));
            QVERIFY(TestDirs::writeFile(QDir::cleanPath(path) + QStringLiteral("/kept.bin"), "kept"));
        }
    }
    const QMap<QString, QString> before = describeTree(path);
    const QMap<QString, QString> documentsBefore = describeTree(documentsDir.path());
    const QMap<QString, QString> appBefore = describeTree(dirs.appFile(QStringLiteral("readme.txt")));
    // The record is written only after all the snapshots, so the snapshots hold the state before
    // the record existed.
    UpdateIniData::modify(dirs.installation(), recordedVersion, path, ClientType);

    Configuration configuration(dirs.installation());
    configuration.m_clientType = ClientType;
    // Version 12 matches the rows recorded at 12 and differs from those recorded at 11.
    configuration.m_clientVersion = 12;
    UpdateEngine engine(configuration, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());

    // Exactly one message is expected, and it names the dropped path.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.at(0).at(0).toString().startsWith(QStringLiteral("Session record dropped: %1").arg(path)),
             qPrintable(messages.at(0).at(0).toString()));
    // The installation gains only the run's own settings, checked through readme.txt.
    if (path != dirs.appDir())
        QCOMPARE(describeTree(path), before);
    QCOMPARE(describeTree(documentsDir.path()), documentsBefore);
    QCOMPARE(describeTree(dirs.appFile(QStringLiteral("readme.txt"))), appBefore);
    // The engine made a new working directory with no problems, and the record now names that new
    // directory.
    QVERIFY(configuration.m_tempDir != path);
    QVERIFY(PrivateDirectory::workingDirectoryProblem(configuration.m_tempDir).isEmpty());
    QString dir;
    QVERIFY(UpdateIniData::get(dirs.installation(), nullptr, nullptr, &dir));
    QCOMPARE(dir, configuration.m_tempDir);
}

void tst_SharedMachine::workingDirectoryIsPrivateWhateverTheUmask_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 277") << 0277;
}

void tst_SharedMachine::workingDirectoryIsPrivateWhateverTheUmask()
{
    QFETCH(int, mask);
    TestDirs dirs;
    Configuration configuration(dirs.installation());
    // The umask is restored before any check, so a failed check cannot leave the process with the
    // changed mask. With 0277 even the owner's write bit would be masked out, yet the mode must
    // still be 0700.
    const mode_t old = ::umask(mode_t(mask));
    const bool created = configuration.createTempDir();
    ::umask(old);
    QVERIFY(created);
    QCOMPARE(modeOf(configuration.m_tempDir), 0700);
}

// The end of a run removes the run's own directory even when the session
// record can be neither read nor written.
void tst_SharedMachine::runRemovesItsDirectoryWithoutARecord()
{
    TestDirs dirs;
    Release release;
    release.version = 7;
    release.files = {{QStringLiteral("readme.txt"), "seven"}};
    const QString mirrorRoot = dirs.tempDir() + QStringLiteral("/mirror");
    QCOMPARE(publish(mirrorRoot, &release), QString());
    FakeHttpServer mirror(mirrorRoot);
    QVERIFY(mirror.listen());
    QVERIFY(writeMirrorsIni(dirs.appDir(), {mirror.baseUrl()}));
    // A directory where the settings file should be: nothing can be read or written.
    QVERIFY(QDir().mkdir(dirs.appFile(QStringLiteral("update.ini"))));

    // The run must finish, leave no working directory behind and install the release despite the
    // unusable settings file.
    const EngineRun run = runEngine(dirs.installation(), release.version, 60000);
    QVERIFY2(run.finished, qPrintable(run.describe()));
    QCOMPARE(workingDirs(dirs.tempDir()), QStringList());
    QCOMPARE(TestDirs::readFile(dirs.appFile(QStringLiteral("readme.txt"))), QByteArray("seven"));
}

void tst_SharedMachine::removeTreeTouchesNothingOfOthers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the top is a link") << "link";
    QTest::newRow("the top belongs to another user") << "foreign";
    QTest::newRow("the top is writable by others") << "open";
    QTest::newRow("own private directory holding links") << "own";
}

void tst_SharedMachine::removeTreeTouchesNothingOfOthers()
{
    QFETCH(QString, kind);
    if (kind == QLatin1String("foreign") && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    TestDirs dirs;
    const QString victim = dirs.tempDir() + QStringLiteral("/victim");
    // The victim tree lies outside the top. It is reached only through links, and it must come
    // through every row unchanged.
    QVERIFY(TestDirs::writeFile(victim + QStringLiteral("/file.txt"), "precious"));
    QVERIFY(TestDirs::writeFile(victim + QStringLiteral("/sub/deeper.txt"), "precious too"));
    const QMap<QString, QString> victimBefore = describeTree(victim);
    const QString top = dirs.tempDir() + QStringLiteral("/corvane_temp_0");
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(victim, top));
    } else {
        // Except in the link row, the top holds a nested file, a link to the victim directory and
        // a link to one of its files. The foreign and open rows then change only the top's owner
        // or mode.
        QVERIFY(PrivateDirectory::create(top));
        QVERIFY(TestDirs::writeFile(top + QStringLiteral("/a/b.bin"), "b"));
        QVERIFY(QFile::link(victim, top + QStringLiteral("/a/dirlink")));
        QVERIFY(QFile::link(victim + QStringLiteral("/file.txt"), top + QStringLiteral("/filelink")));
        if (kind == QLatin1String("foreign"))
            QVERIFY(OtherUser::giveTree(top, OtherUser::attacker()));
        if (kind == QLatin1String("open"))
            QCOMPARE(::chmod(enc(top).constData(), 0777), 0);
    }
    const QMap<QString, QString> topBefore = describeTree(top);

    // Only the own private directory may be removed, and even then only the links are removed, not
    // their targets. In every other row, removeTree refuses and the top stays exactly as it was.
    const bool removed = PrivateDirectory::removeTree(top);
    QCOMPARE(describeTree(victim), victimBefore);
    if (kind == QLatin1String("own")) {
        QVERIFY(removed);
        // The second test covers a dangling link that exists() would miss.
        QVERIFY(!QFileInfo::exists(top) && !QFileInfo(top).isSymLink());
    } else {
        QVERIFY(!removed);
        QCOMPARE(describeTree(top), topBefore);
    }
}

// The macro defines main for this test class.
CORVANE_TEST_MAIN(tst_SharedMachine)
#include "tst_sharedmachine.moc"

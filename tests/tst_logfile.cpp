#include "logfile.h"
#include "otheruser.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Plant {
    LinkAtFile,         // update.log -> a file of the player's elsewhere
    DanglingLinkAtFile, // update.log -> a name that does not exist yet
    LinkAtDirectory,    // corvane-update -> a directory of the player's elsewhere
    HardLinkAtFile,     // update.log is a second name of a file elsewhere
    PipeAtFile,         // update.log is a FIFO nobody reads
    LinkAtRotatedFile,  // update.log.1 -> a file elsewhere, and update.log is full
};

mode_t modeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

QByteArray enc(const QString &path)
{
    return QFile::encodeName(path);
}

const QRegularExpression refused(QStringLiteral("^Cannot write the log "));

} // namespace

class tst_LogFile : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_root;
    QString root() const { return m_root->path(); }
    QString logDir() const { return root() + QStringLiteral("/state/corvane-update"); }
    QStringList texts() const { return UpdateLog::texts(root() + QStringLiteral("/state")); }

private slots:
    void init()
    {
        m_root.reset(new QTemporaryDir);
        QVERIFY(m_root->isValid());
    }

    void defaultDirectory_data()
    {
        QTest::addColumn<QByteArray>("stateHome"); // "unset": no variable
        QTest::addColumn<QString>("expected");     // below HOME
        QTest::newRow("XDG_STATE_HOME set") << QByteArray("/srv/state") << "/srv/state/corvane-update";
        QTest::newRow("unset: ~/.local/state") << QByteArray("unset") << "HOME/.local/state/corvane-update";
        QTest::newRow("empty: ~/.local/state") << QByteArray("") << "HOME/.local/state/corvane-update";
        QTest::newRow("relative, hence invalid: ~/.local/state")
            << QByteArray("state") << "HOME/.local/state/corvane-update";
    }
    void defaultDirectory()
    {
        QFETCH(QByteArray, stateHome);
        QFETCH(QString, expected);
        const QByteArray oldState = qgetenv("XDG_STATE_HOME");
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", "/home/player");
        if (stateHome == "unset")
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", stateHome);
        const QString directory = LogFile::defaultDirectory();
        qputenv("XDG_STATE_HOME", oldState);
        qputenv("HOME", oldHome);
        QCOMPARE(directory, expected.replace("HOME", "/home/player"));
    }

    // Two runs, one after the other, append to one file; every line carries the
    // time with its offset, multi-line texts included. The directory and the file are
    // private whatever the umask, and missing parents are made too.
    void appendsStampedLines()
    {
        const mode_t oldMask = ::umask(0);
        {
            LogFile first(logDir());
            first.append(QStringLiteral("Downloading file list"));
            first.append(QStringLiteral("line one\nline two"));
        }
        {
            LogFile second(logDir());
            second.append(QStringLiteral("Update successfully finished"));
        }
        ::umask(oldMask);

        QCOMPARE(modeOf(root() + QStringLiteral("/state")), mode_t(0700));
        QCOMPARE(modeOf(logDir()), mode_t(0700));
        QCOMPARE(modeOf(logDir() + QStringLiteral("/update.log")), mode_t(0600));

        QFile file(logDir() + QStringLiteral("/update.log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 7); // six lines and the empty rest after the last newline
        QVERIFY(lines.last().isEmpty());
        const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) "));
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            QVERIFY2(stamp.match(QString::fromUtf8(lines.at(i))).hasMatch(), lines.at(i).constData());
        const QStringList got = texts();
        QVERIFY2(got.at(0).startsWith("--- ") && got.at(0).contains(QString::number(::getpid())), qPrintable(got.at(0)));
        QCOMPARE(got.mid(1, 3), (QStringList{"Downloading file list", "line one", "line two"}));
        QVERIFY(got.at(4).startsWith("--- "));
        QCOMPARE(got.at(5), QString("Update successfully finished"));
    }

    // Lines keep coming past 1 MiB several times over: the file is renamed .1, the .1
    // becomes .2, the oldest goes. What is kept is one gapless run of the newest lines.
    void rotatesKeepingThree()
    {
        const QByteArray filler(200, 'x');
        int written = 0;
        {
            LogFile log(logDir());
            // Enough for about four files.
            for (; written < 4 * LogFile::RotateSize / 240; ++written)
                log.append(QString::number(written) + QLatin1Char(' ') + QString::fromLatin1(filler));
        }
        const QStringList names = QDir(logDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QCOMPARE(names, (QStringList{"update.log", "update.log.1", "update.log.2"}));

        QList<int> numbers;
        for (const char *name : {"update.log.2", "update.log.1", "update.log"}) {
            const QString path = logDir() + QLatin1Char('/') + QLatin1String(name);
            QVERIFY2(QFileInfo(path).size() <= LogFile::RotateSize, name);
            QVERIFY2(QFileInfo(path).size() > LogFile::RotateSize / 2 || qstrcmp(name, "update.log") == 0, name);
            QCOMPARE(modeOf(path), mode_t(0600));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() == 3 && fields.at(2) == filler)
                    numbers << fields.at(1).toInt();
            }
        }
        QVERIFY(numbers.size() > 2 * LogFile::RotateSize / 240);
        QCOMPARE(numbers.last(), written - 1);
        for (qsizetype i = 1; i < numbers.size(); ++i)
            QCOMPARE(numbers.at(i), numbers.at(i - 1) + 1);
    }

    // Whatever sits at the log's names, nothing is written through it, nothing outside
    // the log's directory changes, and the caller goes on.
    void plantedNamesAreNotFollowed_data()
    {
        QTest::addColumn<int>("plant");
        QTest::addColumn<bool>("written"); // the new line still reaches a file of the log
        QTest::newRow("link at update.log") << int(LinkAtFile) << false;
        QTest::newRow("dangling link at update.log") << int(DanglingLinkAtFile) << false;
        QTest::newRow("link at the directory") << int(LinkAtDirectory) << false;
        QTest::newRow("hard link at update.log") << int(HardLinkAtFile) << false;
        QTest::newRow("pipe at update.log") << int(PipeAtFile) << false;
        QTest::newRow("link at update.log.1 when rotating") << int(LinkAtRotatedFile) << true;
    }
    void plantedNamesAreNotFollowed()
    {
        QFETCH(int, plant);
        QFETCH(bool, written);
        const QString elsewhere = root() + QStringLiteral("/elsewhere");
        const QString victim = elsewhere + QStringLiteral("/precious.txt");
        QVERIFY(TestDirs::writeFile(victim, "precious\n"));
        const QString file = logDir() + QStringLiteral("/update.log");
        if (plant == LinkAtDirectory) {
            QVERIFY(QDir().mkpath(root() + QStringLiteral("/state")));
            QCOMPARE(::symlink(enc(elsewhere).constData(), enc(logDir()).constData()), 0);
        } else {
            QVERIFY(QDir().mkpath(logDir()));
            QCOMPARE(::chmod(enc(logDir()).constData(), 0700), 0);
        }
        switch (plant) {
        case LinkAtFile:
            QCOMPARE(::symlink(enc(victim).constData(), enc(file).constData()), 0);
            break;
        case DanglingLinkAtFile:
            QCOMPARE(::symlink(enc(elsewhere + "/created.txt").constData(), enc(file).constData()), 0);
            break;
        case HardLinkAtFile:
            QCOMPARE(::link(enc(victim).constData(), enc(file).constData()), 0);
            break;
        case PipeAtFile:
            QCOMPARE(::mkfifo(enc(file).constData(), 0600), 0);
            break;
        case LinkAtRotatedFile:
            QVERIFY(TestDirs::writeFile(file, QByteArray(LogFile::RotateSize, 'o')));
            QCOMPARE(::chmod(enc(file).constData(), 0600), 0);
            QCOMPARE(::symlink(enc(victim).constData(), enc(file + ".1").constData()), 0);
            break;
        }
        const QStringList before = QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        if (!written)
            QTest::ignoreMessage(QtWarningMsg, refused);
        {
            LogFile log(logDir());
            log.append(QStringLiteral("first"));
            // Refused once, then quiet: a run is not flooded with the same warning.
            log.append(QStringLiteral("second"));
        }

        QCOMPARE(TestDirs::readFile(victim), QByteArray("precious\n"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        if (written) {
            QCOMPARE(texts().mid(1), (QStringList{"first", "second"}));
            // The planted link moved on as a link; the full file is now .1.
            QCOMPARE(QFileInfo(file + ".2").symLinkTarget(), victim);
            QCOMPARE(QFileInfo(file + ".1").size(), LogFile::RotateSize);
        }
    }

    // A directory or file at the log's names that belongs to another user (who could
    // otherwise read the log, or swap the file) is left alone.
    void otherUsersNamesAreRefused_data()
    {
        QTest::addColumn<bool>("directory"); // else the file
        QTest::newRow("the directory is another user's") << true;
        QTest::newRow("update.log is another user's") << false;
    }
    void otherUsersNamesAreRefused()
    {
        QFETCH(bool, directory);
        if (!OtherUser::available())
            QSKIP(OtherUser::skipReason());
        QVERIFY(QDir().mkpath(logDir()));
        QCOMPARE(::chmod(enc(root()).constData(), 0755), 0);
        QCOMPARE(::chmod(enc(root() + "/state").constData(), 0755), 0);
        const QString file = logDir() + QStringLiteral("/update.log");
        if (directory) {
            QCOMPARE(::chmod(enc(logDir()).constData(), 0777), 0);
            QVERIFY(OtherUser::giveTree(logDir(), OtherUser::attacker()));
        } else {
            QCOMPARE(::chmod(enc(logDir()).constData(), 0700), 0);
            QVERIFY(TestDirs::writeFile(file, "the attacker's\n"));
            QCOMPARE(::chmod(enc(file).constData(), 0666), 0);
            QVERIFY(OtherUser::giveTree(file, OtherUser::attacker()));
        }

        QTest::ignoreMessage(QtWarningMsg, refused);
        {
            LogFile log(logDir());
            log.append(QStringLiteral("secret"));
        }
        QVERIFY(!TestDirs::readFile(file).contains("secret"));
        // Nothing was changed on the other user's names either.
        QCOMPARE(modeOf(directory ? logDir() : file), mode_t(directory ? 0777 : 0666));
    }

    // A place where no directory can be made: one warning, and the caller goes on.
    void unusableDirectoryIsOnlyReported_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("a file where the state directory would be") << "blocker/state/corvane-update";
        QTest::newRow("a file where the log directory would be") << "blocker";
        QTest::newRow("a directory where the file would be") << "dir-at-file";
    }
    void unusableDirectoryIsOnlyReported()
    {
        QFETCH(QString, relative);
        QVERIFY(TestDirs::writeFile(root() + "/blocker", "a file"));
        QVERIFY(QDir().mkpath(root() + "/dir-at-file/update.log"));
        QTest::ignoreMessage(QtWarningMsg, refused);
        LogFile log(root() + QLatin1Char('/') + relative);
        for (int i = 0; i < 3; ++i)
            log.append(QStringLiteral("line %1").arg(i));
        QCOMPARE(TestDirs::readFile(root() + "/blocker"), QByteArray("a file"));
        QVERIFY(QFileInfo(root() + "/dir-at-file/update.log").isDir());
    }
};

CORVANE_TEST_GUILESS_MAIN(tst_LogFile)
#include "tst_logfile.moc"

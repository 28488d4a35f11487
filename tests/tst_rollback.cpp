#include "rollback.h"
#include "scriptedtask.h"
#include "testmain.h"

#include "testdirs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Undo journal replay against real files in a temporary directory. The
// replay target is a task: its message signal receives the warning lines.
class tst_Rollback : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void replayIsLastInFirstOut_data();
    void replayIsLastInFirstOut();
    void failedStepsWarnAndTheReplayGoesOn();
    void renameBackOntoAnExistingFileWarns();
    void emptyJournalSucceedsSilently();
    void mergedJournalsUndoNewestFileFirst();
    void replayEmptiesTheJournal();

    void interruptedInstallationIsUndone_data();
    void interruptedInstallationIsUndone();
    void committedInstallationIsFinished();
    void untrustworthyJournalIsNotFollowed_data();
    void untrustworthyJournalIsNotFollowed();

private:
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    bool write(const QString &relative, const QByteArray &data = "data")
    {
        QFile f(path(relative));
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// The installation and working directory of one journal test, with every file's content.
QMap<QString, QByteArray> contentsBelow(const QString &root)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QFile f(file);
        result.insert(QDir(root).relativeFilePath(file),
                      it.fileInfo().isDir() ? QByteArray("<dir>") : (f.open(QIODevice::ReadOnly) ? f.readAll() : "?"));
    }
    return result;
}

InstallJournal::File journalFile(const QString &path, const QString &dir = QString())
{
    InstallJournal::File file;
    file.path = dir + path;
    file.setAsidePath = dir + QStringLiteral("_old_") + path;
    file.stagedPath = dir + QStringLiteral("_new_") + path;
    return file;
}

enum Moment {
    StagedOnly,        // new copies written beside, nothing in place
    LinkedAside,       // the installed file has its second name, the new copy not yet renamed over it
    Replaced,          // new copy in place, the installed file at its set-aside name
    RenamedAside,      // no hard links: the installed file renamed aside, nothing at its name
    StaleCopyBeside,   // an old set-aside copy from long ago lies beside an untouched file
};

} // namespace

void tst_Rollback::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_Rollback::replayIsLastInFirstOut_data()
{
    QTest::addColumn<bool>("withTarget");
    QTest::newRow("with a target") << true;
    QTest::newRow("null target") << false;
}

// [create dir a, create file a/x, rename b→c]: only the reverse order can
// succeed, since a is not empty until a/x is gone.
void tst_Rollback::replayIsLastInFirstOut()
{
    QFETCH(bool, withTarget);
    QVERIFY(QDir(m_dir->path()).mkdir("a"));
    QVERIFY(write("a/x"));
    QVERIFY(write("c", "renamed"));
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::CreateDir, path("a")));
    journal.add(RollbackData(RollbackData::CreateFile, path("a/x")));
    journal.add(RollbackData(RollbackData::Rename, path("b"), path("c")));

    ScriptedTask target("t", nullptr, nullptr);
    QSignalSpy lines(&target, &TaskSpecification::message);
    QVERIFY(journal.rollback(withTarget ? &target : nullptr));

    QCOMPARE(lines.count(), 0);
    QVERIFY(!QFileInfo::exists(path("a")));
    QVERIFY(!QFileInfo::exists(path("c")));
    QFile b(path("b"));
    QVERIFY(b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), QByteArray("renamed"));
}

void tst_Rollback::failedStepsWarnAndTheReplayGoesOn()
{
    // a/x cannot be deleted as a file (it is a non-empty directory), so a
    // stays non-empty too: two warnings, and nothing inside a is touched.
    QVERIFY(QDir(m_dir->path()).mkpath("a/x"));
    QVERIFY(write("a/x/keep"));
    QVERIFY(write("z"));
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::CreateFile, path("z")));
    journal.add(RollbackData(RollbackData::CreateDir, path("a")));
    journal.add(RollbackData(RollbackData::CreateFile, path("a/x")));

    ScriptedTask target("t", nullptr, nullptr);
    QSignalSpy lines(&target, &TaskSpecification::message);
    QVERIFY(!journal.rollback(&target));

    QStringList texts;
    for (const QList<QVariant> &args : std::as_const(lines))
        texts << args.at(0).toString();
    QCOMPARE(texts, (QStringList{
                        QStringLiteral("warning: rollback create file %1 failed").arg(path("a/x")),
                        QStringLiteral("warning: rollback create dir %1 failed").arg(path("a"))}));
    QVERIFY(QFileInfo::exists(path("a/x/keep")));
    QVERIFY2(!QFileInfo::exists(path("z")), "steps after a failure must still run");
}

void tst_Rollback::renameBackOntoAnExistingFileWarns()
{
    QVERIFY(write("old", "someone else"));
    QVERIFY(write("new", "ours"));
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::Rename, path("old"), path("new")));
    journal.add(RollbackData(RollbackData::Rename, path("gone-before"), path("gone-after")));

    ScriptedTask target("t", nullptr, nullptr);
    QSignalSpy lines(&target, &TaskSpecification::message);
    QVERIFY(!journal.rollback(&target));

    QCOMPARE(lines.count(), 2);
    QCOMPARE(lines.at(0).at(0).toString(),
             QStringLiteral("warning: rollback rename %1 to %2 failed")
                 .arg(path("gone-before"), path("gone-after")));
    QCOMPARE(lines.at(1).at(0).toString(),
             QStringLiteral("warning: rollback rename %1 to %2 failed").arg(path("old"), path("new")));
    QFile old(path("old"));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("someone else"));
}

void tst_Rollback::emptyJournalSucceedsSilently()
{
    RollbackDataList journal;
    ScriptedTask target("t", nullptr, nullptr);
    QSignalSpy lines(&target, &TaskSpecification::message);
    QVERIFY(journal.rollback(&target));
    QCOMPARE(lines.count(), 0);
}

void tst_Rollback::mergedJournalsUndoNewestFileFirst()
{
    // Each file's journal is merged into the stage's when the file finished.
    // The rename chain f1 → f2 → f3 only comes undone newest first.
    QVERIFY(write("f3", "content"));
    RollbackDataList stage;
    RollbackDataList first;
    first.add(RollbackData(RollbackData::Rename, path("f1"), path("f2")));
    RollbackDataList second;
    second.add(RollbackData(RollbackData::Rename, path("f2"), path("f3")));
    stage.appendList(first);
    stage.appendList(second);
    QCOMPARE(stage.records.size(), 2);

    QVERIFY(stage.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(path("f2")));
    QVERIFY(!QFileInfo::exists(path("f3")));
    QFile f1(path("f1"));
    QVERIFY(f1.open(QIODevice::ReadOnly));
    QCOMPARE(f1.readAll(), QByteArray("content"));
}

void tst_Rollback::replayEmptiesTheJournal()
{
    QVERIFY(write("f"));
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::CreateFile, path("f")));
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(journal.records.isEmpty());

    // A second replay must not undo anything again, even if the path reappears.
    QVERIFY(write("f"));
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(QFileInfo::exists(path("f")));

    journal.add(RollbackData(RollbackData::CreateFile, path("f")));
    journal.clear();
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(QFileInfo::exists(path("f")));
}

CORVANE_TEST_GUILESS_MAIN(tst_Rollback)
#include "tst_rollback.moc"

void tst_Rollback::interruptedInstallationIsUndone_data()
{
    QTest::addColumn<int>("moment");
    QTest::newRow("new copies staged") << int(StagedOnly);
    QTest::newRow("installed file linked aside") << int(LinkedAside);
    QTest::newRow("new copy in place") << int(Replaced);
    QTest::newRow("installed file renamed aside") << int(RenamedAside);
    QTest::newRow("stale set-aside copy beside") << int(StaleCopyBeside);
}

// A journal written before the stage, then the disk as a kill at one moment leaves it: the
// recovery gives back exactly the installation the journal describes, whatever the moment.
void tst_Rollback::interruptedInstallationIsUndone()
{
    QFETCH(int, moment);
    QVERIFY(QDir(m_dir->path()).mkpath("app/lib") && QDir(m_dir->path()).mkpath("work"));
    const QString app = path("app");
    QVERIFY(write("app/data.txt", "old data"));
    QVERIFY(write("app/lib/libx.so", "old lib"));
    QVERIFY(write("app/keep.txt", "not in the release"));
    if (moment == StaleCopyBeside)
        QVERIFY(write("app/_old_data.txt", "older data"));
    const QMap<QString, QByteArray> before = contentsBelow(app);

    InstallJournal journal(path("work"));
    const QList<InstallJournal::File> files{journalFile("data.txt"), journalFile("libx.so", "lib/"),
                                            journalFile("new file.txt", "fresh/deep/")};
    QVERIFY(journal.writePending(app, {"fresh", "fresh/deep"}, files));
    QCOMPARE(journal.state(), InstallJournal::Pending);

    // The stage's own steps, as far as the moment goes.
    QVERIFY(QDir(app).mkpath("fresh/deep"));
    for (const InstallJournal::File &file : files)
        QVERIFY(write("app/" + file.stagedPath, "new " + file.path.toUtf8()));
    const QByteArray data = QFile::encodeName(app + "/data.txt");
    const QByteArray aside = QFile::encodeName(app + "/_old_data.txt");
    switch (Moment(moment)) {
    case StagedOnly:
    case StaleCopyBeside:
        break;
    case LinkedAside:
        QCOMPARE(::link(data.constData(), aside.constData()), 0);
        break;
    case Replaced:
        QCOMPARE(::link(data.constData(), aside.constData()), 0);
        QCOMPARE(::rename(QFile::encodeName(app + "/_new_data.txt").constData(), data.constData()), 0);
        QVERIFY(QFile::rename(app + "/fresh/deep/_new_new file.txt", app + "/fresh/deep/new file.txt"));
        break;
    case RenamedAside:
        QVERIFY(QFile::rename(app + "/data.txt", app + "/_old_data.txt"));
        break;
    }

    ScriptedTask target("t", nullptr, nullptr);
    QSignalSpy lines(&target, SIGNAL(message(QString)));
    bool ok = false;
    QCOMPARE(journal.recover(app, &target, &ok), InstallJournal::Pending);
    QVERIFY(ok);
    QCOMPARE(contentsBelow(app), before);
    QCOMPARE(journal.state(), InstallJournal::None);
    // One line saying what happens, no warning.
    QCOMPARE(lines.size(), 1);
    // Nothing left to do for a second recovery.
    QCOMPARE(journal.recover(app, &target, &ok), InstallJournal::None);
}

void tst_Rollback::committedInstallationIsFinished()
{
    QVERIFY(QDir(m_dir->path()).mkpath("app/sub") && QDir(m_dir->path()).mkpath("work"));
    QVERIFY(write("app/data.txt", "new data"));
    QVERIFY(write("app/_old_data.txt", "old data"));
    QVERIFY(write("app/sub/obsolete.txt", "gone with the release"));
    InstallJournal journal(path("work"));
    QVERIFY(journal.writeCommitted({"_old_data.txt", "sub/obsolete.txt", "already gone.txt", "sub/"}));
    QCOMPARE(journal.state(), InstallJournal::Committed);

    bool ok = false;
    QCOMPARE(journal.recover(path("app"), nullptr, &ok), InstallJournal::Committed);
    QVERIFY(ok);
    // Directories are never deleted this way.
    QCOMPARE(contentsBelow(path("app")), (QMap<QString, QByteArray>{{"data.txt", "new data"}, {"sub", "<dir>"}}));
    QCOMPARE(journal.state(), InstallJournal::None);
}

void tst_Rollback::untrustworthyJournalIsNotFollowed_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    const QByteArray header = "corvane install journal 1\n";
    QTest::newRow("cut short") << header + "committed\ndelete victim.txt\n" << 0600;
    QTest::newRow("path above the installation") << header + "committed\ndelete ../outside.txt\nend\n" << 0600;
    QTest::newRow("absolute path") << header + "committed\ndelete %2Fabs\nend\n" << 0600;
    QTest::newRow("unknown line") << header + "committed\ndelete victim.txt\nrun rm\nend\n" << 0600;
    QTest::newRow("writable by others") << header + "committed\ndelete victim.txt\nend\n" << 0666;
    QTest::newRow("other format") << QByteArray("corvane install journal 2\ncommitted\ndelete victim.txt\nend\n")
                                  << 0600;
}

// A journal that is not whole, or names anything outside the installation, or that someone
// else could have written, is reported and dropped; nothing is touched.
void tst_Rollback::untrustworthyJournalIsNotFollowed()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QVERIFY(QDir(m_dir->path()).mkpath("app") && QDir(m_dir->path()).mkpath("work"));
    QVERIFY(write("app/victim.txt", "keep"));
    QVERIFY(write("outside.txt", "keep"));
    InstallJournal journal(path("work"));
    QVERIFY(write("work/install.journal", content));
    QVERIFY(::chmod(QFile::encodeName(journal.filePath()).constData(), mode_t(mode)) == 0);
    QCOMPARE(journal.state(), InstallJournal::Unreadable);

    ScriptedTask target("t", nullptr, nullptr);
    QSignalSpy lines(&target, SIGNAL(message(QString)));
    QCOMPARE(journal.recover(path("app"), &target), InstallJournal::Unreadable);
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().at(0).toString().contains(QLatin1String("unreadable")));
    QCOMPARE(TestDirs::readFile(path("app/victim.txt")), QByteArray("keep"));
    QCOMPARE(TestDirs::readFile(path("outside.txt")), QByteArray("keep"));
    QCOMPARE(journal.state(), InstallJournal::None);
}

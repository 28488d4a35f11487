/*
 * Exercises the file-replacement stage and the file-deletion stage against real temporary
 * installation and working directories. Most tests write old files under the installation
 * directory and new ones under the working directory, build a FileReplaceListTaskSpecification
 * over a list of entries, run it through endsWell, and then compare contents, permissions, the
 * delete list the stage filled and whole-tree snapshots. The delete list is shared: the replace
 * stage appends set-aside copies to it, and a FileDeleteListTaskSpecification built on the same
 * list consumes it. init gives every test function a fresh directory pair and configuration, and
 * cleanup releases them in reverse order.
 */
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "dircreatetaskspecification.h"
#include "rollback.h"
#include "stagesetup.h"
#include "testdirs.h"
#include "testmain.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <memory>

namespace {

// Mask of all twelve permission flags; tests AND actual permissions with it so that only these
// bits are compared against program or ordinary.
const QFileDevice::Permissions everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
                                          | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
// Program files: executable by everyone, writable only by the owner (0755).
const QFileDevice::Permissions program = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                         | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
                                         | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                         | QFileDevice::ExeOther;
// Ordinary data file: read and write for the owner, read only for group and others (0644), with no
// execute bit anywhere.
const QFileDevice::Permissions ordinary = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                          | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Bare entry in the client section with no checksum and no packed form; md5 stays at its default
// unless a caller sets it.
FileReplaceSpecification plainEntry(const QString &name)
{
    FileReplaceSpecification spec;
    spec.section = QStringLiteral("client");
    spec.fileName = name;
    return spec;
}

// Entry for a compressed source: the stage unpacks fileName to unzipFileName and checks the result
// against the MD5 and byte count of content. For the 100004-byte test payload, unzipSize is
// 100004.
FileReplaceSpecification packedEntry(const QString &name, const QString &unpacked, const QByteArray &content)
{
    FileReplaceSpecification spec = plainEntry(name);
    spec.unzipFileName = unpacked;
    spec.unzipMd5 = md5Hex(content);
    spec.unzipSize = quint64(content.size());
    return spec;
}

// Starts the task and waits up to timeout milliseconds (default 10000) for either finished or
// canceled. Returns false on timeout, and true only if finished fired exactly once and canceled
// never did.
bool endsWell(TaskSpecification *task, int timeout = 10000)
{
    QSignalSpy finished(task, SIGNAL(finished(TaskSpecification*)));
    QSignalSpy canceled(task, SIGNAL(canceled(TaskSpecification*)));
    task->execute();
    if (!QTest::qWaitFor([&] { return finished.size() + canceled.size() > 0; }, timeout))
        return false;
    // Nothing may end the task a second time afterwards.
    QTest::qWait(50);
    return finished.size() == 1 && canceled.isEmpty();
}

} // namespace

// The installation and deletion stages on real directories: what ends up installed, what is
// set aside, what is executable, and that a failure leaves the installation untouched.
class tst_FileReplaceList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void installsReplacesAndCleansUp();
    void staleOldCopyIsReplaced();
    void newCopyIsVerifiedBesideInstalledFile_data();
    void newCopyIsVerifiedBesideInstalledFile();
    void createsDirectoriesFirstInOrder();
    void emptyListFinishesAtOnce();

    void executableNames_data();
    void executableNames();

    void failureRollsBackEverything_data();
    void failureRollsBackEverything();
    void resetOfFinishedStageUndoesIt();
    void journalOnDiskFollowsTheStage_data();
    void journalOnDiskFollowsTheStage();

    void deleteStageSkipsMissingFiles();

private:
    // Absolute path of a file inside the installation directory.
    QString app(const QString &relative) const { return m_dirs->appFile(relative); }
    // Absolute path of a file inside the working directory that the configuration names, joined
    // with a single slash.
    QString temp(const QString &relative) const { return m_config->m_tempDir + QLatin1Char('/') + relative; }
    // A plain entry carrying the sum of what the working directory holds for it now.
    FileReplaceSpecification plain(const QString &name) const
    {
        FileReplaceSpecification entry = plainEntry(name);
        // A source missing from the working directory gets no sum, which the missing-file failure
        // rows rely on.
        if (QFileInfo::exists(temp(name)))
            entry.md5 = md5Hex(TestDirs::readFile(temp(name)));
        return entry;
    }

    // Recreated by init for every test function, so each test starts from empty directories.
    std::unique_ptr<TestDirs> m_dirs;
    // Built from *m_dirs, so it is released before the directories in cleanup.
    std::unique_ptr<Configuration> m_config;
};

void tst_FileReplaceList::init()
{
    m_dirs.reset(new TestDirs);
    // A failed QVERIFY in init skips the test function, so no test runs without valid directories.
    QVERIFY(m_dirs->isValid());
    m_config = stageConfiguration(*m_dirs);
    QVERIFY(m_config);
}

void tst_FileReplaceList::cleanup()
{
    m_config.reset();
    m_dirs.reset();
}

void tst_FileReplaceList::installsReplacesAndCleansUp()
{
    // Installed before: the updater itself (special), a library (not special), a data file.
    QVERIFY(TestDirs::writeFile(app("update"), "old updater"));
    // The .so.4 suffix makes this library executable after install, while data.txt stays ordinary.
    QVERIFY(TestDirs::writeFile(app("lib/libcore.so.4"), "old core"));
    QVERIFY(TestDirs::writeFile(app("data.txt"), "old data"));
    QVERIFY(TestDirs::writeFile(app("keep.txt"), "untouched"));
    QVERIFY(TestDirs::writeFile(temp("update"), "new updater"));
    QVERIFY(TestDirs::writeFile(temp("lib/libcore.so.4"), "new core"));
    QVERIFY(TestDirs::writeFile(temp("data.txt"), "new data"));
    QVERIFY(TestDirs::writeFile(temp("fresh/new.txt"), "brand new"));
    // Large, highly compressible payload (100004 bytes) to check that unpacking writes the whole
    // file.
    const QByteArray big = QByteArray(100000, 'z') + "tail";
    QVERIFY(TestDirs::writeFile(temp("pack/big.gz"), gzipBytes(big)));

    QList<FileReplaceSpecification> replaces{plain("update"), plain("lib/libcore.so.4"),
                                             plain("data.txt"), plain("fresh/new.txt"),
                                             packedEntry("pack/big.gz", "bin/big.bin", big)};
    QList<QString> deletes{QStringLiteral("obsolete.txt")};
    // The last argument is the stage's weight; the progress check below expects it back unchanged
    // once the stage finishes.
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QVERIFY(endsWell(&stage));
    QCOMPARE(stage.progress(), 0.4);
    QCOMPARE(messages.first().at(0).toString(), QStringLiteral("Starting file updates"));
    // Progress lines name the source entry (the packed name), not the unpacked destination.
    QVERIFY(messages.contains(QVariantList{QStringLiteral("add/replace pack/big.gz")}));

    QCOMPARE(TestDirs::readFile(app("update")), QByteArray("new updater"));
    QCOMPARE(TestDirs::readFile(app("lib/libcore.so.4")), QByteArray("new core"));
    QCOMPARE(TestDirs::readFile(app("data.txt")), QByteArray("new data"));
    QCOMPARE(TestDirs::readFile(app("fresh/new.txt")), QByteArray("brand new"));
    QCOMPARE(TestDirs::readFile(app("bin/big.bin")), big);
    // Only the unpacked destination is installed; the compressed file itself never reaches the
    // installation.
    QVERIFY(!QFileInfo::exists(app("pack/big.gz")));
    // The sources stay in the working directory: a later run may still need them.
    QVERIFY(QFileInfo::exists(temp("data.txt")));
    // Replaced files are set aside under an _old_ prefix in their own directory, not at the top
    // level.
    QCOMPARE(TestDirs::readFile(app("_old_update")), QByteArray("old updater"));
    QCOMPARE(TestDirs::readFile(app("lib/_old_libcore.so.4")), QByteArray("old core"));
    // Finished files no longer hold their steps; their undo records live in the stage's journal.
    for (TaskSpecification *task : stage.subTasks()) {
        // qobject_cast yields null for subtasks that are not composed, such as directory creation,
        // and those are skipped.
        if (auto *composed = qobject_cast<ComposedTaskSpecification *>(task))
            QVERIFY(composed->subTasks().isEmpty());
    }

    // The old copies of ordinary files follow the product's own obsolete files; the special one stays.
    QList<QString> sorted = deletes.mid(1);
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(deletes.first(), QStringLiteral("obsolete.txt"));
    QCOMPARE(sorted, (QList<QString>{"_old_data.txt", "lib/_old_libcore.so.4"}));

    // Both the updater and the .so.4 library end with the program permissions, whatever they had
    // before.
    QCOMPARE(QFile::permissions(app("update")) & everyone, program);
    QCOMPARE(QFile::permissions(app("lib/libcore.so.4")) & everyone, program);
    QVERIFY(!(QFile::permissions(app("data.txt")) & QFileDevice::ExeOther));

    // Written only now, so the delete stage has something real to remove for the entry that was in
    // the list from the start.
    QVERIFY(TestDirs::writeFile(app("obsolete.txt"), "bye"));
    FileDeleteListTaskSpecification deleteStage(&deletes, m_config->installation(), nullptr, 0.05);
    QSignalSpy deleteMessages(&deleteStage, SIGNAL(message(QString)));
    QVERIFY(endsWell(&deleteStage));
    QCOMPARE(deleteMessages.first().at(0).toString(), QStringLiteral("Starting deleting files"));

    // Keys of the snapshot include directories and come out sorted, because the snapshot is a map.
    // _old_update survives because it was never put on the delete list.
    const auto after = treeSnapshot(m_dirs->appDir());
    QCOMPARE(after.keys(), (QStringList{"_old_update", "bin", "bin/big.bin", "data.txt", "fresh", "fresh/new.txt",
                                        "keep.txt", "lib", "lib/libcore.so.4", "update"}));
    QCOMPARE(after.value("keep.txt"), QByteArray("untouched"));
}

void tst_FileReplaceList::staleOldCopyIsReplaced()
{
    // An _old_ copy left over from an earlier run must be overwritten by the current installed
    // file, not block the set-aside.
    QVERIFY(TestDirs::writeFile(app("update"), "current updater"));
    QVERIFY(TestDirs::writeFile(app("_old_update"), "updater from two runs ago"));
    QVERIFY(TestDirs::writeFile(temp("update"), "next updater"));

    QList<FileReplaceSpecification> replaces{plain("update")};
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 1.0);
    QVERIFY(endsWell(&stage));
    QCOMPARE(TestDirs::readFile(app("update")), QByteArray("next updater"));
    QCOMPARE(TestDirs::readFile(app("_old_update")), QByteArray("current updater"));
    // The updater's old copy is never queued for deletion, so the list stays empty.
    QVERIFY(deletes.isEmpty());
}

void tst_FileReplaceList::newCopyIsVerifiedBesideInstalledFile_data()
{
    QTest::addColumn<bool>("goodCopy");
    QTest::newRow("new copy passes its check") << true;
    QTest::newRow("new copy fails its check") << false;
}

// The new copy is unpacked and checked under its "_new_" name while the installed file stays
// whole at its own name; a staged copy left by a killed run is replaced, never installed.
void tst_FileReplaceList::newCopyIsVerifiedBesideInstalledFile()
{
    QFETCH(bool, goodCopy);
    const QByteArray tool = "the tool, unpacked";
    QVERIFY(TestDirs::writeFile(app("bin/tool.bin"), "old tool"));
    QVERIFY(TestDirs::writeFile(app("bin/_new_tool.bin"), "cut short by a killed run"));
    // In the failing row the archive unpacks to different bytes, so the unpacked sum no longer
    // matches the entry.
    QVERIFY(TestDirs::writeFile(temp("pack/tool.gz"), gzipBytes(goodCopy ? tool : QByteArray("not the tool"))));

    QList<FileReplaceSpecification> replaces{packedEntry("pack/tool.gz", "bin/tool.bin", tool)};
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 1.0);
    QStringList atCheckFailure;
    // Records the installation state at the moment the check fails: the installed content and
    // whether an _old_ copy exists ("1" or "0", since the bool converts to a number).
    connect(&stage, &TaskSpecification::message, this, [&](const QString &line) {
        if (line.startsWith(QLatin1String("Signature check failed")))
            atCheckFailure << QString::fromLatin1(TestDirs::readFile(app("bin/tool.bin")))
                           << QString::number(QFileInfo::exists(app("bin/_old_tool.bin")));
    });
    QCOMPARE(endsWell(&stage), goodCopy);

    // In both rows the stale staged copy is gone, either moved into place or removed during
    // rollback.
    QVERIFY(!QFileInfo::exists(app("bin/_new_tool.bin")));
    if (goodCopy) {
        QCOMPARE(TestDirs::readFile(app("bin/tool.bin")), tool);
        QCOMPARE(TestDirs::readFile(app("bin/_old_tool.bin")), QByteArray("old tool"));
        QCOMPARE(deletes, QList<QString>{QStringLiteral("bin/_old_tool.bin")});
    } else {
        // When the check fails, the installed file is still the old one and nothing has been set
        // aside yet.
        QCOMPARE(atCheckFailure, (QStringList{QStringLiteral("old tool"), QStringLiteral("0")}));
        QCOMPARE(TestDirs::readFile(app("bin/tool.bin")), QByteArray("old tool"));
        QVERIFY(!QFileInfo::exists(app("bin/_old_tool.bin")));
    }
}

void tst_FileReplaceList::createsDirectoriesFirstInOrder()
{
    QVERIFY(TestDirs::writeFile(temp("a/b/one"), "1"));
    QVERIFY(TestDirs::writeFile(temp("a/two"), "2"));
    QVERIFY(TestDirs::writeFile(temp("a/b/three"), "3"));
    QList<FileReplaceSpecification> replaces{plain("a/b/one"), plain("a/two"), plain("a/b/three")};
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 1.0);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    QVERIFY(endsWell(&stage));
    // Directory tasks come first in the subtask list, sorted so that a parent precedes its children;
    // then each file twice: its new copy written, and later put in place.
    QCOMPARE(stage.subTasks().size(), 8);
    QCOMPARE(qobject_cast<DirCreateTaskSpecification *>(stage.subTasks().at(0))->path(), app("a"));
    QCOMPARE(qobject_cast<DirCreateTaskSpecification *>(stage.subTasks().at(1))->path(), app("a/b"));
    QCOMPARE(TestDirs::readFile(app("a/b/one")), QByteArray("1"));
    QCOMPARE(TestDirs::readFile(app("a/two")), QByteArray("2"));
    QCOMPARE(TestDirs::readFile(app("a/b/three")), QByteArray("3"));

    // Directory creation comes before every file; a replay removes files, then b, then a.
    stage.reset();
    // The installation directory started empty, so a reset must remove the created directories as
    // well as the files.
    QCOMPARE(treeSnapshot(m_dirs->appDir()), (QMap<QString, QByteArray>()));
}

void tst_FileReplaceList::emptyListFinishesAtOnce()
{
    QList<FileReplaceSpecification> replaces;
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
    QSignalSpy finished(&stage, SIGNAL(finished(TaskSpecification*)));
    stage.execute();
    // Checked right after execute() without waiting, so an empty stage must emit finished
    // synchronously.
    QCOMPARE(finished.size(), 1);
    // Even with no work, progress reports the full weight.
    QCOMPARE(stage.progress(), 0.4);

    FileDeleteListTaskSpecification deleteStage(&deletes, m_config->installation(), nullptr, 0.05);
    QSignalSpy deleteFinished(&deleteStage, SIGNAL(finished(TaskSpecification*)));
    deleteStage.execute();
    QCOMPARE(deleteFinished.size(), 1);
}

void tst_FileReplaceList::executableNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("executable");

    // Each row names an installed file and whether makeSingleFileExecutable must grant it execute
    // bits; only the name decides, never the content.
    QTest::newRow("client program") << "cv3client_linux_x86" << true;
    QTest::newRow("64-bit client") << "bin/cv3client_linux_amd64" << true;
    QTest::newRow("start script") << "cv3client_runscript.sh" << true;
    QTest::newRow("error reporter") << "error_report" << true;
    QTest::newRow("package installer") << "package_inst" << true;
    QTest::newRow("library .so") << "plugins/libfoo.so" << true;
    QTest::newRow("library .so.4") << "libQtCore.so.4" << true;
    QTest::newRow("library .so.4.1") << "libfoo.so.4.1" << false;
    QTest::newRow("second dot before so") << "lib.plugin.so" << false;
    QTest::newRow("names compared case-sensitively") << "Update" << false;
    QTest::newRow("ordinary data") << "readme.txt" << false;
    QTest::newRow("suffix only as whole") << "notes.so.txt" << false;
}

void tst_FileReplaceList::executableNames()
{
    QFETCH(QString, name);
    QFETCH(bool, executable);

    const QString path = app(name);
    // The shebang content matters only so that the file exists; ordinary permissions are set first
    // so a true row can show a change.
    QVERIFY(TestDirs::writeFile(path, "#!/bin/sh\n"));
    QVERIFY(QFile::setPermissions(path, ordinary));
    FileReplaceTaskSpecification::makeSingleFileExecutable(path);
    // Non-executable names must keep the ordinary bits exactly, not merely lack execute bits.
    QCOMPARE(QFile::permissions(path) & everyone, executable ? program : ordinary);
}

void tst_FileReplaceList::failureRollsBackEverything_data()
{
    // failure picks how the last entry breaks, installedName empty means it is a plain entry
    // rather than a packed one, and message is the expected log line with %1 for the installation
    // directory and %2 for the working directory.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("installedName");
    QTest::addColumn<QString>("message");

    QTest::newRow("unpacked file has wrong sum")
        << "badsum" << "bin/tool.bin" << "Signature check failed for %1/bin/_new_tool.bin";
    QTest::newRow("packed file missing")
        << "missing" << "bin/tool.bin" << "Could not unzip '%2/pack/tool.gz' to '%1/bin/_new_tool.bin'";
    QTest::newRow("plain file missing") << "missing" << "" << "Could not copy '%2/pack/tool.gz' to '%1/pack/_new_tool.gz'";
    QTest::newRow("plain file differs from its sum")
        << "plainsum" << "" << "Signature check failed for %2/pack/tool.gz";
    QTest::newRow("directory blocked by a file")
        << "fileblocked" << "bin/sub/tool.bin"
        << "Could not create dir '%1/bin' because it already exists and is not a dir";
}

void tst_FileReplaceList::failureRollsBackEverything()
{
    QFETCH(QString, failure);
    QFETCH(QString, installedName);
    QFETCH(QString, message);

    // An installation with a replaced file, a special file and a sub-directory.
    QVERIFY(TestDirs::writeFile(app("update"), "old updater"));
    QVERIFY(TestDirs::writeFile(app("data.txt"), "old data"));
    QVERIFY(TestDirs::writeFile(app("lib/libcore.so"), "old core"));
    // Starts without execute bits, so the final permission check proves that rollback also
    // restores modes, not just contents.
    QVERIFY(QFile::setPermissions(app("lib/libcore.so"), ordinary));
    const QByteArray tool = "the tool, unpacked";
    // A regular file named bin stops the directory bin from being created, so the stage fails in
    // its directory step.
    if (failure == QLatin1String("fileblocked"))
        QVERIFY(TestDirs::writeFile(app("bin"), "a file where a directory is needed"));
    // Taken after the blocking file exists, so the rollback must leave that file in place too.
    const auto before = treeSnapshot(m_dirs->appDir());

    QVERIFY(TestDirs::writeFile(temp("update"), "new updater"));
    QVERIFY(TestDirs::writeFile(temp("data.txt"), "new data"));
    QVERIFY(TestDirs::writeFile(temp("lib/libcore.so"), "new core"));
    QVERIFY(TestDirs::writeFile(temp("extra/new.txt"), "new file in a new directory"));
    // badsum packs the wrong bytes, missing writes no source at all, and every other row packs the
    // correct tool.
    if (failure == QLatin1String("badsum"))
        QVERIFY(TestDirs::writeFile(temp("pack/tool.gz"), gzipBytes("not the tool")));
    else if (failure != QLatin1String("missing"))
        QVERIFY(TestDirs::writeFile(temp("pack/tool.gz"), gzipBytes(tool)));

    // The failing file comes last, so the others have been installed when it fails.
    QList<FileReplaceSpecification> replaces{plain("update"), plain("data.txt"),
                                             plain("lib/libcore.so"), plain("extra/new.txt")};
    replaces << (installedName.isEmpty() ? plain("pack/tool.gz")
                                         : packedEntry("pack/tool.gz", installedName, tool));
    // The plain source exists and is intact, but the expected sum is replaced, so the plain file's
    // own check fails.
    if (failure == QLatin1String("plainsum"))
        replaces.last().md5 = md5Hex("what the product ini promised");
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 0.4);
    QSignalSpy messages(&stage, SIGNAL(message(QString)));
    // A failed stage ends with canceled, not finished, and its state records an error
    // cancellation.
    QVERIFY(!endsWell(&stage));
    QCOMPARE(stage.state(), TaskSpecification::TaskErrorCanceled);

    const QStringList lines = spyTexts(messages);
    // Placeholders are substituted in order. For example, "%1/bin" becomes the installation
    // directory followed by /bin.
    const QString expected = QString(message).replace("%1", m_dirs->appDir()).replace("%2", m_config->m_tempDir);
    QVERIFY2(lines.contains(expected), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains(QStringLiteral("rolling back file updates")), qPrintable(lines.join('\n')));
    // Rollback must succeed cleanly; any rollback warning means some step could not be undone.
    QVERIFY2(!lines.join('\n').contains(QStringLiteral("warning: rollback")), qPrintable(lines.join('\n')));

    // The whole tree, including the new directory extra and every set-aside copy, must match the
    // pre-stage snapshot.
    QCOMPARE(treeSnapshot(m_dirs->appDir()), before);
    QCOMPARE(QFile::permissions(app("lib/libcore.so")) & everyone, ordinary);
}

void tst_FileReplaceList::resetOfFinishedStageUndoesIt()
{
    QVERIFY(TestDirs::writeFile(app("data.txt"), "old data"));
    const auto before = treeSnapshot(m_dirs->appDir());
    QVERIFY(TestDirs::writeFile(temp("data.txt"), "new data"));
    QVERIFY(TestDirs::writeFile(temp("d/e/f.txt"), "deep"));

    QList<FileReplaceSpecification> replaces{plain("data.txt"), plain("d/e/f.txt")};
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 1.0);
    QVERIFY(endsWell(&stage));
    QCOMPARE(TestDirs::readFile(app("d/e/f.txt")), QByteArray("deep"));
    // Reset after success replays the stage's undo records, returning it to idle and removing d/e
    // and d as well as restoring data.txt.
    stage.reset();
    QCOMPARE(stage.state(), TaskSpecification::TaskIdle);
    QCOMPARE(treeSnapshot(m_dirs->appDir()), before);
}

void tst_FileReplaceList::journalOnDiskFollowsTheStage_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("stage succeeds") << true;
    QTest::newRow("stage fails") << false;
}

// The journal is on disk before the first file is touched; every new copy is written before
// the first is put in place; at the end the journal says the installation is complete (or is
// gone with the changes it described, after a failure).
void tst_FileReplaceList::journalOnDiskFollowsTheStage()
{
    QFETCH(bool, succeeds);
    QVERIFY(TestDirs::writeFile(app("data.txt"), "old data"));
    QVERIFY(TestDirs::writeFile(app("lib/libcore.so"), "old core"));
    QVERIFY(TestDirs::writeFile(temp("data.txt"), "new data"));
    QVERIFY(TestDirs::writeFile(temp("lib/libcore.so"), "new core"));
    // Without this source the third entry cannot be copied, which is how the failing row fails
    // after the first two new copies exist.
    if (succeeds)
        QVERIFY(TestDirs::writeFile(temp("fresh/new.txt"), "new file"));
    const auto before = treeSnapshot(m_dirs->appDir());
    // Reads the journal the stage keeps in the working directory, so its state can be sampled
    // while the stage runs.
    InstallJournal journal(m_config->m_tempDir);

    QList<FileReplaceSpecification> replaces{plain("data.txt"), plain("lib/libcore.so"), plain("fresh/new.txt")};
    QList<QString> deletes;
    FileReplaceListTaskSpecification stage(&replaces, &deletes, m_config.get(), nullptr, 1.0);
    InstallJournal::State journalAtFirstFile = InstallJournal::None;
    bool untouchedAtFirstFile = false;
    QStringList stagedAtFirstPlacing;
    int fileLines = 0;
    connect(&stage, &TaskSpecification::message, this, [&](const QString &line) {
        if (!line.startsWith(QLatin1String("add/replace ")))
            return;
        // The first "add/replace " line comes before any file is written; directories are already
        // created by then.
        if (++fileLines == 1) {
            journalAtFirstFile = journal.state();
            // Only the new directory is there already.
            auto now = treeSnapshot(m_dirs->appDir());
            now.remove(QStringLiteral("fresh"));
            untouchedAtFirstFile = now == before;
        }
        // Each file logs twice, first for its new copy and then for its placement, so with three
        // entries the fourth line is the first placement, and all three staged copies must already
        // be complete.
        if (fileLines == replaces.size() + 1) {
            for (const FileReplaceSpecification &file : std::as_const(replaces))
                stagedAtFirstPlacing << QString::fromLatin1(TestDirs::readFile(app(file.stagedDestFileName())));
        }
    });
    QCOMPARE(endsWell(&stage), succeeds);
    QCOMPARE(journalAtFirstFile, InstallJournal::Pending);
    QVERIFY(untouchedAtFirstFile);
    if (!succeeds) {
        // After a failed stage the journal is removed together with the changes it described.
        QCOMPARE(journal.state(), InstallJournal::None);
        QCOMPARE(treeSnapshot(m_dirs->appDir()), before);
        return;
    }
    QCOMPARE(stagedAtFirstPlacing, (QStringList{"new data", "new core", "new file"}));
    QCOMPARE(journal.state(), InstallJournal::Committed);
    QCOMPARE(TestDirs::readFile(app("fresh/new.txt")), QByteArray("new file"));

    // A run killed now: the next one only has the set-aside copies to delete.
    bool ok = false;
    // Recovering a committed journal only deletes the set-aside copies and leaves the new files
    // installed.
    QCOMPARE(journal.recover(m_dirs->appDir(), nullptr, &ok), InstallJournal::Committed);
    QVERIFY(ok);
    QVERIFY(!QFileInfo::exists(app("_old_data.txt")));
    QVERIFY(!QFileInfo::exists(app("lib/_old_libcore.so")));
    QCOMPARE(TestDirs::readFile(app("data.txt")), QByteArray("new data"));
}

void tst_FileReplaceList::deleteStageSkipsMissingFiles()
{
    QVERIFY(TestDirs::writeFile(app("a.txt"), "a"));
    QVERIFY(TestDirs::writeFile(app("sub/_old_b.so"), "b"));
    QVERIFY(QDir().mkpath(app("adir")));
    // A missing entry must not stop the stage; the entries after it are still processed.
    QList<QString> deletes{QStringLiteral("vanished.txt"), QStringLiteral("a.txt"), QStringLiteral("adir"),
                           QStringLiteral("sub/_old_b.so")};
    FileDeleteListTaskSpecification stage(&deletes, m_config->installation(), nullptr, 0.05);
    QVERIFY(endsWell(&stage));
    QCOMPARE(stage.progress(), 0.05);
    // The directory named in the list stays, and sub stays after its only file is removed.
    QCOMPARE(treeSnapshot(m_dirs->appDir()).keys(), (QStringList{"adir", "sub"}));
}

CORVANE_TEST_MAIN(tst_FileReplaceList)
#include "tst_filereplacelist.moc"

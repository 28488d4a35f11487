/*
 * Drives the file-operation tasks (creating directories, deleting, renaming, copying, unzipping
 * gzip) against a fresh temporary directory and checks what each leaves on disk, in its journal
 * and in its messages. Every test builds a task, calls runToEnd, which calls execute and then
 * polls until the state is finished or error-canceled, and then inspects files, modes and the
 * RollbackDataList records, often undoing them through rollback. Failures are produced by real
 * failing operations set up per row, and must end with one error line, nothing journaled and no
 * output left. Permission tests set the umask to 0 around the run so that only the tasks' own
 * choices decide the modes.
 */
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "filestamp.h"
#include "fileunziptaskspecification.h"
#include "testmain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

namespace {

// One value for each row of failuresAreReported; it travels through the data column as an int.
enum Failure {
    DirOverFile,
    DirBelowFile,
    DirRelativeName,
    DirRelativeChain,
    DirNameTooLong,
    DeleteMissing,
    RenameOntoExisting,
    RenameMissingSource,
    RenameOntoDanglingLink,
    CopyOntoExisting,
    CopyMissingSource,
    CopyOntoDanglingLink,
    CopyFromLink,
    CopyWithWrongSum,
    CopyWithEmptySum,
    UnzipTruncated,
    UnzipCorrupt,
    UnzipMissingSource,
    UnzipOntoDanglingLink,
    UnzipFromLink,
};

// Seeded with 42, so the same size always yields the same bytes; blocks of 4096 alternate, so
// bytes 0 to 4095 are random and byte 4096 is 'a' + 4096 % 7 = 'b'.
QByteArray sampleData(int size)
{
    // Half random, half repetitive: compresses, and spans many 16384-byte reads.
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator rng(42);
    for (int i = 0; i < size; ++i)
        data[i] = (i / 4096) % 2 ? char('a' + i % 7) : char(rng.generate());
    return data;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // True only when every byte was written; an existing file is truncated first.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened yields a marker that differs from every content this file
    // expects.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeGzip(const QString &path, const QByteArray &data)
{
    // Names go to zlib in the file-name encoding, so non-ASCII paths work.
    gzFile out = gzopen(QFile::encodeName(path).constData(), "wb");
    if (!out)
        return false;
    // The write is checked after gzclose runs, so the file is closed even when writing fails.
    const bool written = gzwrite(out, data.constData(), unsigned(data.size())) == data.size();
    return gzclose(out) == Z_OK && written;
}

bool ended(const TaskSpecification &task)
{
    // The two states in which a task has stopped, either way.
    return task.state() == TaskSpecification::TaskFinished
        || task.state() == TaskSpecification::TaskErrorCanceled;
}

QStringList texts(const QSignalSpy &spy)
{
    // The first argument of each emission, in order.
    QStringList result;
    for (const QList<QVariant> &args : spy)
        result << args.at(0).toString();
    return result;
}

} // namespace

class tst_FileOpTasks : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void failuresAreReported_data();
    void failuresAreReported();
    void dirCreationJournalsEachLevel();
    void existingDirIsNeitherCreatedNorJournaled();
    void deleteWithoutReportingAlwaysFinishes();
    void renameJournalsAndUndoes();
    void slowOperationsCreateAndJournal_data();
    void slowOperationsCreateAndJournal();
    void slowOperationWithoutJournal();
    void copyKeepsContentAndPermissions_data();
    void copyKeepsContentAndPermissions();
    void hashedSourceMovesOnlyWhileUnchanged_data();
    void hashedSourceMovesOnlyWhileUnchanged();
    void createdEntriesAreNotWritableByOthers();
    void unzipInNonAsciiDirectory();
    void unzipMissingSourceLeavesExistingDestination();

private:
    // Absolute path inside the temporary directory.
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    // Runs the task to its end (at once for fast ones, on the pool for slow ones).
    void runToEnd(TaskSpecification *task);

    std::unique_ptr<QTemporaryDir> m_dir;
    // The working directory from before init, put back by cleanup.
    QString m_oldCurrent;
};

void tst_FileOpTasks::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Relative names resolve here, never in the build tree.
    m_oldCurrent = QDir::currentPath();
    // Relative task names (DirRelativeName, DirRelativeChain) land inside the temporary directory,
    // where mustNotExist can check them.
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void tst_FileOpTasks::cleanup()
{
    // Restored before the directory goes, so the process is not left in a removed directory.
    QDir::setCurrent(m_oldCurrent);
    m_dir.reset();
}

void tst_FileOpTasks::runToEnd(TaskSpecification *task)
{
    task->execute();
    // Polls with the event loop running, so tasks that work in the background can finish; after 10
    // s the test fails.
    QTRY_VERIFY_WITH_TIMEOUT(ended(*task), 10000);
}

void tst_FileOpTasks::failuresAreReported_data()
{
    QTest::addColumn<int>("failure");

    QTest::newRow("directory over a regular file") << int(DirOverFile);
    QTest::newRow("directory below a regular file") << int(DirBelowFile);
    QTest::newRow("relative name without a directory part") << int(DirRelativeName);
    QTest::newRow("relative chain climbs to '.'") << int(DirRelativeChain);
    QTest::newRow("directory name too long") << int(DirNameTooLong);
    QTest::newRow("delete a missing file") << int(DeleteMissing);
    QTest::newRow("rename onto an existing file") << int(RenameOntoExisting);
    QTest::newRow("rename a missing file") << int(RenameMissingSource);
    QTest::newRow("copy onto an existing file") << int(CopyOntoExisting);
    QTest::newRow("copy a missing file") << int(CopyMissingSource);
    QTest::newRow("rename onto a dangling link") << int(RenameOntoDanglingLink);
    QTest::newRow("copy onto a dangling link") << int(CopyOntoDanglingLink);
    QTest::newRow("copy from a link") << int(CopyFromLink);
    QTest::newRow("verified copy with a wrong sum") << int(CopyWithWrongSum);
    QTest::newRow("verified copy with an empty sum") << int(CopyWithEmptySum);
    QTest::newRow("unzip onto a dangling link") << int(UnzipOntoDanglingLink);
    QTest::newRow("unzip from a link") << int(UnzipFromLink);
    QTest::newRow("unzip a truncated gzip file") << int(UnzipTruncated);
    QTest::newRow("unzip a corrupt gzip file") << int(UnzipCorrupt);
    QTest::newRow("unzip a missing file") << int(UnzipMissingSource);
}

// Each failure is produced by a real failing operation. The task must end
// failed with exactly one line, journal nothing, and leave no output behind.
void tst_FileOpTasks::failuresAreReported()
{
    QFETCH(int, failure);

    RollbackDataList journal;
    std::unique_ptr<TaskSpecification> task;
    QString expected;
    QString checkLine; // logged before the failure line
    QStringList mustNotExist;
    QMap<QString, QByteArray> unchanged;

    const QByteArray data = sampleData(100000);
    // 300 characters, longer than the 255-byte name limit of common file systems.
    const QString longName = path(QString(300, QLatin1Char('n')));
    switch (Failure(failure)) {
    case DirOverFile:
        QVERIFY(writeFile(path("file"), "x"));
        // The last argument comes back as the final progress value;
        // existingDirIsNeitherCreatedNorJournaled checks this with 0.5.
        task.reset(new DirCreateTaskSpecification(path("file"), &journal, nullptr, 1.0));
        expected = QStringLiteral("Could not create dir '%1' because it already exists and is not a dir")
                       .arg(path("file"));
        unchanged.insert(path("file"), "x");
        break;
    case DirBelowFile:
        QVERIFY(writeFile(path("file"), "x"));
        task.reset(new DirCreateTaskSpecification(path("file/sub"), &journal, nullptr, 1.0));
        // Names the regular file that blocks the way, not the requested "file/sub".
        expected = QStringLiteral("Could not create dir '%1' because it already exists and is not a dir")
                       .arg(path("file"));
        unchanged.insert(path("file"), "x");
        break;
    case DirRelativeName:
        // Relative and with no directory part; it resolves inside the temporary directory, set as
        // current by init.
        task.reset(new DirCreateTaskSpecification("x", &journal, nullptr, 1.0));
        expected = QStringLiteral("Could not create dir x");
        mustNotExist << path("x");
        break;
    case DirRelativeChain:
        task.reset(new DirCreateTaskSpecification("x/y", &journal, nullptr, 1.0));
        expected = QStringLiteral("Could not create dir x/y"); // names the task's own target
        // Not even the first level "x" may stay behind.
        mustNotExist << path("x");
        break;
    case DirNameTooLong:
        task.reset(new DirCreateTaskSpecification(longName, &journal, nullptr, 1.0));
        // This message has its own wording, unlike the other directory failures.
        expected = QStringLiteral("unable to create dir %1").arg(longName);
        break;
    case DeleteMissing:
        // true asks for a missing file to be reported; with false,
        // deleteWithoutReportingAlwaysFinishes expects silence.
        task.reset(new FileDeleteTaskSpecification(true, path("missing"), nullptr, 1.0));
        expected = QStringLiteral("Could not delete '%1'").arg(path("missing"));
        break;
    case RenameOntoExisting:
        QVERIFY(writeFile(path("from"), "from"));
        QVERIFY(writeFile(path("to"), "to"));
        task.reset(new FileRenameTaskSpecification(path("from"), path("to"), &journal, nullptr, 1.0));
        expected = QStringLiteral("Could not rename '%1' to '%2'").arg(path("from"), path("to"));
        unchanged.insert(path("from"), "from");
        unchanged.insert(path("to"), "to");
        break;
    case RenameMissingSource:
        task.reset(new FileRenameTaskSpecification(path("missing"), path("to"), &journal, nullptr, 1.0));
        expected = QStringLiteral("Could not rename '%1' to '%2'").arg(path("missing"), path("to"));
        mustNotExist << path("to");
        break;
    case CopyOntoExisting:
        QVERIFY(writeFile(path("src"), data));
        QVERIFY(writeFile(path("dst"), "keep"));
        // The copy task takes the journal first, unlike the rename task.
        task.reset(new FileCopyTaskSpecification(&journal, path("src"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not copy '%1' to '%2'").arg(path("src"), path("dst"));
        unchanged.insert(path("dst"), "keep");
        break;
    case CopyMissingSource:
        task.reset(new FileCopyTaskSpecification(&journal, path("missing"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not copy '%1' to '%2'").arg(path("missing"), path("dst"));
        mustNotExist << path("dst");
        break;
    case UnzipTruncated: {
        QVERIFY(writeGzip(path("full.gz"), data));
        // The last 20000 compressed bytes are cut, so the stream ends early.
        QVERIFY(writeFile(path("src.gz"), readFile(path("full.gz")).chopped(20000)));
        task.reset(new FileUnzipTaskSpecification(&journal, path("src.gz"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not unzip '%1' to '%2'").arg(path("src.gz"), path("dst"));
        mustNotExist << path("dst");
        break;
    }
    case UnzipCorrupt: {
        QVERIFY(writeGzip(path("full.gz"), data));
        QByteArray broken = readFile(path("full.gz"));
        // The byte lies in the CRC-32 of the 8-byte gzip trailer, so every block inflates and only
        // the final check fails.
        broken[broken.size() - 6] = char(broken[broken.size() - 6] ^ 0x55); // CRC trailer
        QVERIFY(writeFile(path("src.gz"), broken));
        task.reset(new FileUnzipTaskSpecification(&journal, path("src.gz"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not unzip '%1' to '%2'").arg(path("src.gz"), path("dst"));
        mustNotExist << path("dst");
        break;
    }
    case UnzipMissingSource:
        task.reset(new FileUnzipTaskSpecification(&journal, path("missing.gz"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not unzip '%1' to '%2'").arg(path("missing.gz"), path("dst"));
        mustNotExist << path("dst");
        break;
    // A link at the name, pointing where the link's owner wants a file written, is never
    // written through; the place it points to stays empty.
    case RenameOntoDanglingLink:
        QVERIFY(writeFile(path("from"), "from"));
        // The link is made before its target directory exists; once the directory is made, only
        // the target file is missing, and writing through the link would create it.
        QVERIFY(QFile::link(path("elsewhere/target"), path("to")));
        QVERIFY(QDir().mkdir(path("elsewhere")));
        task.reset(new FileRenameTaskSpecification(path("from"), path("to"), &journal, nullptr, 1.0));
        expected = QStringLiteral("Could not rename '%1' to '%2'").arg(path("from"), path("to"));
        unchanged.insert(path("from"), "from");
        mustNotExist << path("elsewhere/target");
        break;
    case CopyOntoDanglingLink:
        QVERIFY(writeFile(path("src"), data));
        QVERIFY(QFile::link(path("elsewhere/target"), path("dst")));
        QVERIFY(QDir().mkdir(path("elsewhere")));
        task.reset(new FileCopyTaskSpecification(&journal, path("src"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not copy '%1' to '%2'").arg(path("src"), path("dst"));
        mustNotExist << path("elsewhere/target");
        break;
    case CopyFromLink:
        QVERIFY(writeFile(path("secret"), "not to be copied"));
        // The source is a link to a regular file; the copy must refuse it instead of copying what
        // it points to.
        QVERIFY(QFile::link(path("secret"), path("src")));
        task.reset(new FileCopyTaskSpecification(&journal, path("src"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not copy '%1' to '%2'").arg(path("src"), path("dst"));
        mustNotExist << path("dst");
        break;
    case CopyWithWrongSum:
        QVERIFY(writeFile(path("src"), data));
        // The MD5 of other bytes; the failed check logs its own line before the copy failure.
        task.reset(new FileCopyTaskSpecification(&journal, path("src"), path("dst"),
                                                 QString::fromLatin1(QCryptographicHash::hash("other", QCryptographicHash::Md5).toHex()),
                                                 nullptr, 1.0));
        checkLine = QStringLiteral("Signature check failed for %1").arg(path("src"));
        expected = QStringLiteral("Could not copy '%1' to '%2'").arg(path("src"), path("dst"));
        mustNotExist << path("dst");
        break;
    case CopyWithEmptySum:
        QVERIFY(writeFile(path("src"), data));
        // An empty sum never matches, so it fails like a wrong one.
        task.reset(new FileCopyTaskSpecification(&journal, path("src"), path("dst"), QString(), nullptr, 1.0));
        checkLine = QStringLiteral("Signature check failed for %1").arg(path("src"));
        expected = QStringLiteral("Could not copy '%1' to '%2'").arg(path("src"), path("dst"));
        mustNotExist << path("dst");
        break;
    case UnzipOntoDanglingLink:
        QVERIFY(writeGzip(path("src.gz"), data));
        QVERIFY(QFile::link(path("elsewhere/target"), path("dst")));
        QVERIFY(QDir().mkdir(path("elsewhere")));
        task.reset(new FileUnzipTaskSpecification(&journal, path("src.gz"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not unzip '%1' to '%2'").arg(path("src.gz"), path("dst"));
        mustNotExist << path("elsewhere/target");
        break;
    case UnzipFromLink:
        QVERIFY(writeGzip(path("secret.gz"), data));
        QVERIFY(QFile::link(path("secret.gz"), path("src.gz")));
        task.reset(new FileUnzipTaskSpecification(&journal, path("src.gz"), path("dst"), nullptr, 1.0));
        expected = QStringLiteral("Could not unzip '%1' to '%2'").arg(path("src.gz"), path("dst"));
        mustNotExist << path("dst");
        break;
    }

    // Spies are attached before the run, so no emission is missed.
    QSignalSpy lines(task.get(), &TaskSpecification::message);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    runToEnd(task.get());

    QCOMPARE(task->state(), TaskSpecification::TaskErrorCanceled);
    QCOMPARE(canceled.count(), 1);
    // One line, or the check line followed by the failure line.
    const QStringList expectedLines = checkLine.isEmpty() ? QStringList{expected} : QStringList{checkLine, expected};
    QCOMPARE(texts(lines), expectedLines);
    QCOMPARE(journal.records.size(), 0);
    for (const QString &p : std::as_const(mustNotExist))
        QVERIFY2(!QFileInfo::exists(p), qPrintable(p));
    for (auto it = unchanged.cbegin(); it != unchanged.cend(); ++it)
        QCOMPARE(readFile(it.key()), it.value());
}

void tst_FileOpTasks::dirCreationJournalsEachLevel()
{
    QVERIFY(QDir(m_dir->path()).mkdir("a"));
    RollbackDataList journal;
    // A trailing separator must not create the last level twice.
    DirCreateTaskSpecification task(path("a/b/c/"), &journal, nullptr, 1.0);
    runToEnd(&task);

    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    QVERIFY(QFileInfo(path("a/b/c")).isDir());
    QVERIFY(!QFileInfo::exists(path("a/b/c/c")));
    // Two records, in creation order, top level first, with paths free of the trailing separator.
    QCOMPARE(journal.records.size(), 2);
    QCOMPARE(journal.records.at(0).operation, RollbackData::CreateDir);
    QCOMPARE(journal.records.at(0).path, path("a/b"));
    QCOMPARE(journal.records.at(1).path, path("a/b/c"));

    QVERIFY(journal.rollback(nullptr)); // bottom-up, or a/b would not be empty
    QVERIFY(!QFileInfo::exists(path("a/b")));
    // The level that existed before is kept.
    QVERIFY(QFileInfo(path("a")).isDir());
}

void tst_FileOpTasks::existingDirIsNeitherCreatedNorJournaled()
{
    RollbackDataList journal;
    // The temporary directory itself, which exists.
    DirCreateTaskSpecification task(m_dir->path(), &journal, nullptr, 0.5);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    runToEnd(&task);
    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    // Even with nothing to do, the task reports its final progress.
    QCOMPARE(progress.last().at(0).toDouble(), 0.5);
    QVERIFY(journal.records.isEmpty());
}

void tst_FileOpTasks::deleteWithoutReportingAlwaysFinishes()
{
    QVERIFY(writeFile(path("present"), "x"));
    // false: nothing is reported, so even a missing file ends as finished.
    FileDeleteTaskSpecification present(false, path("present"), nullptr, 1.0);
    FileDeleteTaskSpecification missing(false, path("missing"), nullptr, 1.0);
    QSignalSpy lines(&missing, &TaskSpecification::message);
    runToEnd(&present);
    runToEnd(&missing);
    QCOMPARE(present.state(), TaskSpecification::TaskFinished);
    QCOMPARE(missing.state(), TaskSpecification::TaskFinished);
    QVERIFY(!QFileInfo::exists(path("present")));
    QCOMPARE(lines.count(), 0);
}

void tst_FileOpTasks::renameJournalsAndUndoes()
{
    QVERIFY(writeFile(path("file"), "content"));
    RollbackDataList journal;
    FileRenameTaskSpecification task(path("file"), path("_old_file"), &journal, nullptr, 1.0);
    runToEnd(&task);
    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    QVERIFY(!QFileInfo::exists(path("file")));
    // One Rename record with oldPath the former name and path the new one.
    QCOMPARE(journal.records.size(), 1);
    QCOMPARE(journal.records.at(0).operation, RollbackData::Rename);
    QCOMPARE(journal.records.at(0).oldPath, path("file"));
    QCOMPARE(journal.records.at(0).path, path("_old_file"));

    // Rollback renames it back, with the content intact.
    QVERIFY(journal.rollback(nullptr));
    QCOMPARE(readFile(path("file")), QByteArray("content"));
}

void tst_FileOpTasks::slowOperationsCreateAndJournal_data()
{
    QTest::addColumn<bool>("unzip");
    QTest::addColumn<bool>("compressedSource");
    QTest::addColumn<int>("size");

    QTest::newRow("copy") << false << false << 300000;
    // Zero-byte rows check that empty input is still created and journaled.
    QTest::newRow("copy an empty file") << false << false << 0;
    QTest::newRow("unzip a gzip file") << true << true << 300000;
    QTest::newRow("unzip an empty gzip file") << true << true << 0;
    // The source is not gzip, so unzipping it gives its bytes unchanged.
    QTest::newRow("unzip a plain file: a copy") << true << false << 300000;
}

void tst_FileOpTasks::slowOperationsCreateAndJournal()
{
    QFETCH(bool, unzip);
    QFETCH(bool, compressedSource);
    QFETCH(int, size);

    const QByteArray data = sampleData(size);
    // For gzip rows the source holds compressed bytes and the destination must hold the originals.
    QVERIFY(compressedSource ? writeGzip(path("src"), data) : writeFile(path("src"), data));
    RollbackDataList journal;
    std::unique_ptr<TaskSpecification> task;
    if (unzip)
        task.reset(new FileUnzipTaskSpecification(&journal, path("src"), path("dst"), nullptr, 1.0));
    else
        task.reset(new FileCopyTaskSpecification(&journal, path("src"), path("dst"), nullptr, 1.0));
    QSignalSpy lines(task.get(), &TaskSpecification::message);

    runToEnd(task.get());

    QCOMPARE(task->state(), TaskSpecification::TaskFinished);
    QCOMPARE(lines.count(), 0);
    QVERIFY(readFile(path("dst")) == data);
    // One CreateFile record, which rollback turns into removing the destination.
    QCOMPARE(journal.records.size(), 1);
    QCOMPARE(journal.records.at(0).operation, RollbackData::CreateFile);
    QCOMPARE(journal.records.at(0).path, path("dst"));
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(path("dst")));
}

void tst_FileOpTasks::slowOperationWithoutJournal()
{
    QVERIFY(writeGzip(path("src.gz"), "abc"));
    // Without a journal the task still does its work.
    FileUnzipTaskSpecification task(nullptr, path("src.gz"), path("dst"), nullptr, 1.0);
    runToEnd(&task);
    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    QCOMPARE(readFile(path("dst")), QByteArray("abc"));
}

void tst_FileOpTasks::copyKeepsContentAndPermissions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("copyMode");
    QTest::addColumn<bool>("verified");

    // 3 MiB plus 17 bytes, so the size is not a multiple of any power-of-two read size.
    QTest::newRow("program") << QStringLiteral("tool") << 3 * 1024 * 1024 + 17 << 0755 << 0755 << false;
    QTest::newRow("private file") << QStringLiteral("notes.txt") << 5000 << 0600 << 0600 << false;
    QTest::newRow("read-only file, non-ASCII name") << QStringLiteral("Größe ✓.dat") << 70000 << 0444 << 0444 << false;
    // 0666 becomes 0644: group and other write are dropped.
    QTest::newRow("writable by everyone") << QStringLiteral("open.dat") << 100 << 0666 << 0644 << false;
    // 04775 becomes 0755: set-user-id and group write are both dropped.
    QTest::newRow("set-user-id program writable by group")
        << QStringLiteral("suid") << 100 << 04775 << 0755 << false;
    QTest::newRow("verified, large") << QStringLiteral("big.pak") << 3 * 1024 * 1024 + 17 << 0644 << 0644 << true;
    QTest::newRow("verified, empty") << QStringLiteral("empty") << 0 << 0644 << 0644 << true;
}

// A copy holds the source's bytes and its permissions without group or other write (nor
// set-id bits), whatever the umask; a verified copy with the right sum is the same.
void tst_FileOpTasks::copyKeepsContentAndPermissions()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(int, mode);
    QFETCH(int, copyMode);
    QFETCH(bool, verified);

    const QByteArray data = sampleData(size);
    const QString source = path(name);
    const QString copy = path(QStringLiteral("copy of ") + name);
    QVERIFY(writeFile(source, data));
    // chmod is not masked by the umask, so the source has exactly this mode.
    QVERIFY(::chmod(QFile::encodeName(source).constData(), mode_t(mode)) == 0);

    // Upper case: sums are compared without regard to case.
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()).toUpper();
    std::unique_ptr<FileCopyTaskSpecification> task(
        verified ? new FileCopyTaskSpecification(nullptr, source, copy, md5, nullptr, 1.0)
                 : new FileCopyTaskSpecification(nullptr, source, copy, nullptr, 1.0));
    // An umask of 0 takes nothing away, so the copy's mode shows only what the task sets.
    const mode_t oldMask = ::umask(0);
    runToEnd(task.get());
    ::umask(oldMask);
    QCOMPARE(task->state(), TaskSpecification::TaskFinished);
    QVERIFY(readFile(copy) == data);
    struct stat status;
    QVERIFY(::stat(QFile::encodeName(copy).constData(), &status) == 0);
    // 07777 keeps the set-id and sticky bits in view as well as the permissions.
    QCOMPARE(int(status.st_mode & 07777), copyMode);
}

// What happens to the source between taking its stamp and running the copy.
enum AfterHashing { Untouched, Rewritten, Appended, SecondName, DestinationTaken, GroupWritable, NoStamp };

void tst_FileOpTasks::hashedSourceMovesOnlyWhileUnchanged_data()
{
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("untouched: moved") << int(Untouched) << true << true;
    // Any change since the sums were taken means a copy, which checks the bytes again.
    QTest::newRow("rewritten, same size: copy refused") << int(Rewritten) << false << false;
    QTest::newRow("appended: copy refused") << int(Appended) << false << false;
    QTest::newRow("second name: copied") << int(SecondName) << false << true;
    QTest::newRow("group-writable: copied") << int(GroupWritable) << false << true;
    QTest::newRow("destination taken: neither") << int(DestinationTaken) << false << false;
    QTest::newRow("no stamp: copied") << int(NoStamp) << false << true;
}

// A working file whose sums were taken as it was written is moved into place instead of
// copied, but only while it is the very file that was hashed; the move is journaled as a
// rename, so undoing it gives the working directory its file back.
void tst_FileOpTasks::hashedSourceMovesOnlyWhileUnchanged()
{
    QFETCH(int, after);
    QFETCH(bool, moved);
    QFETCH(bool, succeeds);

    const QByteArray data = sampleData(300000);
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    QVERIFY(writeFile(path("src"), data));
    // Taken right after writing, before any change a row makes.
    const FileStamp stamp = FileStamp::of(path("src"));
    QVERIFY(stamp.isValid());
    // File times move in clock ticks: a change within the tick of the stamp would not show.
    QTest::qWait(20);
    QByteArray source = data;
    switch (after) {
    case Rewritten:
        // One bit flipped at byte 1000: size unchanged, content different from the sum.
        source[1000] = char(source[1000] ^ 1);
        QVERIFY(writeFile(path("src"), source));
        break;
    case Appended: {
        QFile file(path("src"));
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("x"), qint64(1));
        source += 'x';
        break;
    }
    case SecondName:
        // A hard link gives the same file a second name.
        QVERIFY(::link(QFile::encodeName(path("src")).constData(), QFile::encodeName(path("other")).constData()) == 0);
        break;
    case GroupWritable:
        // The content is unchanged; only the mode gains group write.
        QVERIFY(::chmod(QFile::encodeName(path("src")).constData(), 0664) == 0);
        break;
    case DestinationTaken:
        QVERIFY(writeFile(path("dst"), "keep"));
        break;
    }

    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, path("src"), path("dst"), md5, nullptr, 1.0);
    // NoStamp leaves the task with only the sum, so it copies.
    if (after != NoStamp)
        task.setHashedStamp(stamp);
    runToEnd(&task);
    QCOMPARE(task.state() == TaskSpecification::TaskFinished, succeeds);
    // moved means the source is gone; every other row must leave it with its current bytes.
    QCOMPARE(!QFile::exists(path("src")), moved);
    if (after == DestinationTaken)
        QCOMPARE(readFile(path("dst")), QByteArray("keep"));
    else if (succeeds)
        QVERIFY(readFile(path("dst")) == data);
    else
        QVERIFY(!QFile::exists(path("dst")));
    if (!moved)
        QVERIFY(readFile(path("src")) == source);
    if (!succeeds) {
        QVERIFY(journal.records.isEmpty());
        return;
    }
    QCOMPARE(journal.records.size(), 1);
    // A move is journaled as a rename, a copy as a created file.
    QCOMPARE(journal.records.first().operation, moved ? RollbackData::Rename : RollbackData::CreateFile);
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFile::exists(path("dst")));
    // Either way the source ends with the original data: a rename is undone, a copy never touched
    // it.
    QVERIFY(readFile(path("src")) == data);
}

// Under an open umask, directories, unpacked files and renamed files the tasks create are
// still closed to writes by group and others.
void tst_FileOpTasks::createdEntriesAreNotWritableByOthers()
{
    QVERIFY(writeGzip(path("src.gz"), sampleData(1000)));
    // 0 would give write access to everyone, unless the task sets modes itself.
    const mode_t oldMask = ::umask(0);
    DirCreateTaskSpecification dirs(path("a/b"), nullptr, nullptr, 1.0);
    runToEnd(&dirs);
    FileUnzipTaskSpecification unzip(nullptr, path("src.gz"), path("a/b/out"), nullptr, 1.0);
    runToEnd(&unzip);
    ::umask(oldMask);
    QCOMPARE(dirs.state(), TaskSpecification::TaskFinished);
    QCOMPARE(unzip.state(), TaskSpecification::TaskFinished);
    const auto modeOf = [](const QString &p) {
        struct stat status;
        return ::stat(QFile::encodeName(p).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    // Both levels are created 0755 and the unpacked file 0644, with no group or other write.
    QCOMPARE(modeOf(path("a")), 0755);
    QCOMPARE(modeOf(path("a/b")), 0755);
    QCOMPARE(modeOf(path("a/b/out")), 0644);
}

// Paths reach zlib in the file-name encoding, so a user's directory such as
// one with umlauts works.
void tst_FileOpTasks::unzipInNonAsciiDirectory()
{
    // Umlauts and a non-ASCII symbol in a directory name, to exercise the file-name encoding.
    const QString dir = path(QStringLiteral("Größe Ünïcødé ✓"));
    QVERIFY(QDir().mkdir(dir));
    const QByteArray data = sampleData(70000);
    const QString source = dir + QStringLiteral("/dätei.gz");
    const QString destination = dir + QStringLiteral("/dätei");
    QVERIFY(writeGzip(source, data));
    RollbackDataList journal;
    FileUnzipTaskSpecification task(&journal, source, destination, nullptr, 1.0);
    runToEnd(&task);
    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    QVERIFY(readFile(destination) == data);
    // One CreateFile record, for the destination.
    QCOMPARE(journal.records.size(), 1);
}

// A source that cannot be read must not cost the file already at the destination.
void tst_FileOpTasks::unzipMissingSourceLeavesExistingDestination()
{
    // The destination exists before the run, unlike the UnzipMissingSource row, which checks only
    // that none appears.
    QVERIFY(writeFile(path("dst"), "precious"));
    FileUnzipTaskSpecification task(nullptr, path("missing.gz"), path("dst"), nullptr, 1.0);
    runToEnd(&task);
    // The task fails, yet the old destination content stays.
    QCOMPARE(task.state(), TaskSpecification::TaskErrorCanceled);
    QCOMPARE(readFile(path("dst")), QByteArray("precious"));
}

CORVANE_TEST_GUILESS_MAIN(tst_FileOpTasks)
#include "tst_fileoptasks.moc"

#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "filestamp.h"
#include "patchindex.h"
#include "releasestatement.h"

#include <QHash>
#include <QList>
#include <QString>

class RunConfiguration;
class QSettings;

// One file to fetch: from <section>/<fileName> on a mirror to <fileName> in the working directory.
struct FileDownloadSpecification
{
    QString section;
    QString fileName;
    QString md5;
    quint64 size = 0;
    // From the release statement, when the run has one; the file must match it too.
    QString sha256;

    // Set when the file is made from the installed copy and a binary patch instead of
    // being fetched whole (the whole file stays the fallback).
    QString patchPath;      // on the mirror, relative to the version directory
    QString patchLocal;     // in the working directory: this entry's own copy
    QString patchMd5;
    quint64 patchSize = 0;
    bool patchFetched = false; // a session before this one left the verified patch
    QString patchBase;      // the installed file it applies to, relative to the installation
    QString patchOutput;    // where the result goes, relative to the working directory
    QString targetMd5;      // what the result must be: the installed form's sums
    QString targetSha256;
    quint64 targetSize = 0; // its size as the product ini gives it
    bool isPatch() const { return !patchPath.isEmpty(); }
};

// One file to install from the working directory into the installation directory.
struct FileReplaceSpecification
{
    QString section;
    QString fileName;
    QString unzipMd5;
    quint64 unzipSize = 0;
    QString unzipFileName;
    // The unpacked file's SHA-256 from the release statement, when the run has one.
    QString unzipSha256;
    // The MD5 of the file as downloaded (field 1): a plain file is verified against it while
    // it is copied into the installation.
    QString md5;
    // Its SHA-256 from the release statement, when the run has one; checked in the same pass.
    QString sha256;

    bool hasUnzip() const;
    // Relative path of the installed file: the unpacked name for a packed file, else fileName.
    QString pureDestFilePath() const;
    // pureDestFilePath() with the prefix put before its file-name part.
    QString destFileName(const QString &prefix) const;
    // Where the installed file is set aside while it is replaced ("_old_" + name).
    QString oldDestFileName() const;
    // Where the new copy is written and verified before it is renamed into place ("_new_" + name).
    QString stagedDestFileName() const;
};

// The lists handed from the list compilation to the download, install and delete stages.
struct FileSpecifications
{
    FileSpecifications() = default;
    void clear();

    QList<FileDownloadSpecification> downloads;
    QList<FileReplaceSpecification> replaces;
    QList<QString> deletes;
    // Files of the working directory (by their relative name) that the compilation found
    // fetched and verified, with their stamps then: the install stage may move them.
    QHash<QString, FileStamp> hashed;
};

// Compiles the three lists from the verified product ini. Runs on a pool thread and
// writes only the output it was given; the settings it needs are copied at construction.
// With release statement keys configured, every entry takes its SHA-256 sums from the
// verified statement, and files are current only when they match those too.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // patches: the run's verified patch index (empty: none); its patches replace downloads
    // of files whose installed copy is a listed base.
    MakeDownloadReplaceListFunc(RunConfiguration *configuration, FileSpecifications &output,
                                const ReleaseStatement &statement = ReleaseStatement(),
                                const PatchIndex *patches = nullptr);

    bool run() override;
    // Keys of all sections together, "delete" included.
    static int getFileCount(QSettings &settings);
    // A path from the product ini may only name something below the directory it is joined to.
    static bool isSafeRelativePath(const QString &path);
    // A file name the install stage uses for its own copies ("_old_" or "_new_" prefix).
    static bool isReservedName(const QString &path);

private:
    // What the checks found for a file entry.
    struct Check
    {
        // The installation holds the current file.
        bool installed = false;
        // The installed file's MD5 as the check read it (empty: not read), for the patches.
        QString installedMd5;
        // Left by an interrupted run beside a current file: the set-aside and the staged copy.
        bool oldLeft = false;
        bool stagedLeft = false;
        // The working directory holds the downloaded file, verified; its stamp when hashed.
        bool fetched = false;
        FileStamp fetchedStamp;
    };
    // Reads and checks every line; the file entries go to the output lists, in order.
    bool readEntries(const QString &iniPath, int &total, int &counter);
    // Hashes what decides entry index; touches only its own record, so that entries can be
    // checked at the same time.
    void check(qsizetype index);
    // Checks every entry on a pool of workers, one per core, and reports one progress step per
    // entry done; counter entries of total are done before.
    void checkAll(int counter, int total);
    // fileMd5, when given, receives the file's MD5 (hexadecimal) if it was read whole.
    bool fileMatches(const QString &path, const QString &md5, const QString &sha256,
                     QString *fileMd5 = nullptr) const;
    // The installed file is current: right content and, for a program file, executable.
    bool isInstalled(const QString &path, const QString &md5, const QString &sha256, QString *fileMd5) const;
    // Fills in the statement's sums; false (with a message) when it does not describe the entry.
    bool takeStatementSums(FileDownloadSpecification &download, FileReplaceSpecification &replace);

    FileSpecifications &m_output;
    QList<Check> m_checks;
    Check *m_checkData = nullptr;
    QString m_tempDir;
    QString m_clientType;
    QString m_appRootPath;
    bool m_requiresStatement;
    ReleaseStatement m_statement;
    PatchIndex m_patches;
};

// Stage 2 of a run: compiles the lists on the thread pool and hands them to the run's
// shared lists on the GUI thread once the worker has succeeded.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // statement: the run's verified release statement, read when the stage starts.
    MakeDownloadReplaceListTaskSpecification(RunConfiguration *configuration, FileSpecifications &target,
                                             QObject *parent, double weight,
                                             const ReleaseStatement *statement = nullptr,
                                             const PatchIndex *patches = nullptr);

protected:
    ASyncFunc *createFunction() override;
    void runDone(bool pass) override;

private:
    RunConfiguration *m_configuration;
    FileSpecifications *m_target;
    FileSpecifications m_own;
    const ReleaseStatement *m_statement;
    const PatchIndex *m_patches;
};

#endif

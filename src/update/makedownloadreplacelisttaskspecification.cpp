#include "makedownloadreplacelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "inisettings.h"
#include "nofollowfileops.h"
#include "patchplanner.h"
#include "runconfiguration.h"

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <utility>

bool FileReplaceSpecification::hasUnzip() const
{
    return !unzipFileName.isEmpty();
}

QString FileReplaceSpecification::pureDestFilePath() const
{
    return hasUnzip() ? unzipFileName : fileName;
}

QString FileReplaceSpecification::destFileName(const QString &prefix) const
{
    const QString path = pureDestFilePath();
    if (prefix.isEmpty())
        return path;
    const QFileInfo info(path);
    const QString dir = info.path();
    if (dir == QLatin1String("."))
        return prefix + info.fileName();
    return dir + QLatin1Char('/') + prefix + info.fileName();
}

QString FileReplaceSpecification::oldDestFileName() const
{
    return destFileName(QStringLiteral("_old_"));
}

QString FileReplaceSpecification::stagedDestFileName() const
{
    return destFileName(QStringLiteral("_new_"));
}

void FileSpecifications::clear()
{
    downloads.clear();
    replaces.clear();
    deletes.clear();
    hashed.clear();
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(RunConfiguration *configuration,
                                                         FileSpecifications &output,
                                                         const ReleaseStatement &statement,
                                                         const PatchIndex *patches)
    : m_output(output)
    , m_tempDir(configuration->m_tempDir)
    , m_clientType(configuration->m_clientType)
    , m_appRootPath(configuration->installation().rootPath())
    , m_requiresStatement(configuration->requiresStatement())
    , m_statement(statement)
    , m_patches(patches ? *patches : PatchIndex())
{
}

int MakeDownloadReplaceListFunc::getFileCount(QSettings &settings)
{
    int count = 0;
    const QStringList sections = settings.childGroups();
    for (const QString &section : sections) {
        settings.beginGroup(section);
        count += settings.allKeys().size();
        settings.endGroup();
    }
    return count;
}

bool MakeDownloadReplaceListFunc::isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return false;
    }
    // A path that names the directory itself ("." or "a/..") would have the directory replaced.
    return !QFileInfo(path).fileName().isEmpty() && QFileInfo(path).fileName() != QLatin1String(".");
}

bool MakeDownloadReplaceListFunc::isReservedName(const QString &path)
{
    // The install stage writes a new copy under "_new_" + name and sets the installed one
    // aside under "_old_" + name; a release file of such a name would be overwritten or
    // deleted by another file's install.
    // "update.lock" at the top is the installation lock, held open while this runs.
    const QString name = QFileInfo(path).fileName();
    return name.startsWith(QLatin1String("_old_")) || name.startsWith(QLatin1String("_new_"))
        || QDir::cleanPath(path) == QLatin1String("update.lock");
}

bool MakeDownloadReplaceListFunc::fileMatches(const QString &path, const QString &md5,
                                              const QString &sha256, QString *fileMd5) const
{
    if (!QFileInfo::exists(path))
        return false;
    CheckSigFunc check(path, md5, sha256);
    const bool matches = check.run();
    if (fileMd5)
        *fileMd5 = QString::fromLatin1(check.fileMd5().toHex());
    return matches;
}

bool MakeDownloadReplaceListFunc::takeStatementSums(FileDownloadSpecification &download,
                                                    FileReplaceSpecification &replace)
{
    const QString remote = ReleaseStatement::remotePath(download.section, download.fileName);
    const auto found = m_statement.files.constFind(remote);
    if (found == m_statement.files.constEnd()) {
        emit message(QStringLiteral("Release statement has no entry for %1").arg(remote));
        return false;
    }
    if (found->unpackedSha256.isEmpty() == replace.hasUnzip()) {
        emit message(QStringLiteral("Release statement and product ini differ on %1").arg(remote));
        return false;
    }
    download.sha256 = QString::fromLatin1(found->sha256);
    replace.sha256 = download.sha256;
    replace.unzipSha256 = QString::fromLatin1(found->unpackedSha256);
    return true;
}

bool MakeDownloadReplaceListFunc::isInstalled(const QString &path, const QString &md5,
                                              const QString &sha256, QString *fileMd5) const
{
    // A program file whose permissions were never set (a run was interrupted after the
    // copy) is installed again, which sets them.
    // One that others may write (installed so by earlier versions) is installed again with the
    // mode that keeps them out.
    const QFileDevice::Permissions anyExecute = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    const QFileDevice::Permissions othersWrite = QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (Installation::isExecutableFile(path)) {
        const QFileDevice::Permissions mode = QFileInfo(path).permissions();
        if ((mode & anyExecute) != anyExecute || (mode & othersWrite))
            return false;
    }
    return fileMatches(path, md5, sha256, fileMd5);
}

bool MakeDownloadReplaceListFunc::run()
{
    m_output.clear();

    const QString iniPath = m_tempDir + QLatin1Char('/') + m_clientType + QStringLiteral(".ini");
    emit message(QStringLiteral("Compiling download and replace list"));

    if (m_requiresStatement && m_statement.isNull()) {
        emit message(QStringLiteral("No verified release statement"));
        return false;
    }

    int total = 0;
    int counter = 0;
    if (!readEntries(iniPath, total, counter)) {
        // The entries read so far are not decided yet; none of them may pass for a list.
        m_output.clear();
        return false;
    }
    checkAll(counter, total);

    // The lists are narrowed in place, in the order of the product ini.
    QList<FileDownloadSpecification> &downloads = m_output.downloads;
    QList<FileReplaceSpecification> &replaces = m_output.replaces;
    qsizetype keptReplaces = 0;
    qsizetype keptDownloads = 0;
    // What the checks read of the outdated installed files spares the patch planner a second read.
    QHash<QString, QString> installedMd5;
    for (qsizetype i = 0; i < m_checks.size(); ++i) {
        const Check &check = m_checks.at(i);
        if (!check.installed && !check.installedMd5.isEmpty())
            installedMd5.insert(replaces.at(i).pureDestFilePath(), check.installedMd5);
        if (check.installed) {
            // A run interrupted after installing the file may have left its set-aside
            // copy, one interrupted before it a staged new copy.
            if (check.oldLeft)
                m_output.deletes.append(replaces.at(i).oldDestFileName());
            if (check.stagedLeft)
                m_output.deletes.append(replaces.at(i).stagedDestFileName());
            continue;
        }
        if (keptReplaces != i)
            replaces[keptReplaces] = std::move(replaces[i]);
        if (check.fetchedStamp.isValid())
            m_output.hashed.insert(replaces.at(keptReplaces).fileName, check.fetchedStamp);
        ++keptReplaces;
        if (!check.fetched) {
            if (keptDownloads != i)
                downloads[keptDownloads] = std::move(downloads[i]);
            ++keptDownloads;
        }
    }
    replaces.resize(keptReplaces);
    downloads.resize(keptDownloads);
    m_checks.clear();
    if (!m_patches.isEmpty())
        PatchPlanner::choose(m_output, m_patches, m_appRootPath, m_tempDir, installedMd5);
    return true;
}

bool MakeDownloadReplaceListFunc::readEntries(const QString &iniPath, int &total, int &counter)
{
    // Every line is read and checked first, which is quick, and the settings object, which
    // holds the whole file, goes before the files are hashed. The file entries are kept in
    // the output lists, index by index, until the checks have decided them.
    IniSettings settings(iniPath);
    total = getFileCount(settings);
    if (total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    // Grown step by step, a list of a hundred thousand entries would for a moment be held
    // twice, and keep up to half as much again unused.
    m_output.downloads.reserve(total);
    m_output.replaces.reserve(total);

    const auto unsafe = [this](const QString &path, const QString &section) {
        emit message(QStringLiteral("Warning: product ini contains unsafe path %1 in section %2")
                         .arg(path, section));
        return false;
    };
    const auto reserved = [this](const QString &path, const QString &section) {
        emit message(QStringLiteral("Warning: product ini contains reserved name %1 in section %2")
                         .arg(path, section));
        return false;
    };

    const QStringList sections = settings.childGroups();
    for (const QString &section : sections) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        if (section == QLatin1String("delete")) {
            for (const QString &key : keys) {
                ++counter;
                emit progress(qreal(counter) / total);
                // "olddir/" names the same path as "olddir".
                QString path = key;
                while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                    path.chop(1);
                if (!isSafeRelativePath(path))
                    return unsafe(key, section);
                if (isReservedName(path))
                    return reserved(key, section);
                const QFileInfo target(m_appRootPath + QLatin1Char('/') + path);
                // Only files are deleted; a directory (or a link to one, such as a data folder
                // moved to another disk) may hold what the player keeps there.
                if (target.isDir()) {
                    emit message(QStringLiteral("Skipping directory %1 in the delete section").arg(path));
                    continue;
                }
                if (NoFollowFileOps::entryExists(target.filePath()))
                    m_output.deletes.append(path);
            }
        } else {
            for (const QString &key : keys) {
                if (!isSafeRelativePath(key))
                    return unsafe(key, section);
                if (isReservedName(key))
                    return reserved(key, section);

                const QStringList parts = settings.value(key).toString().split(QStringLiteral("::"));
                if (parts.size() != 2 && parts.size() != 5) {
                    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1")
                                     .arg(section));
                    return false;
                }

                FileDownloadSpecification download;
                download.section = section;
                download.fileName = key;
                download.md5 = parts.at(0);
                download.size = parts.at(1).toULongLong();

                FileReplaceSpecification replace;
                replace.section = section;
                replace.fileName = key;
                replace.md5 = download.md5;
                if (parts.size() == 5) {
                    replace.unzipMd5 = parts.at(2);
                    replace.unzipSize = parts.at(3).toULongLong();
                    replace.unzipFileName = parts.at(4);
                    if (!isSafeRelativePath(replace.unzipFileName))
                        return unsafe(replace.unzipFileName, section);
                    if (isReservedName(replace.unzipFileName))
                        return reserved(replace.unzipFileName, section);
                }

                if (m_requiresStatement && !takeStatementSums(download, replace))
                    return false;
                m_output.downloads.append(download);
                m_output.replaces.append(replace);
            }
        }
        settings.endGroup();
    }

    m_checks = QList<Check>(m_output.replaces.size());
    // Written by the workers, each at its own index, without touching the list itself.
    m_checkData = m_checks.data();
    return true;
}

void MakeDownloadReplaceListFunc::check(qsizetype index)
{
    const FileReplaceSpecification &replace = m_output.replaces.at(index);
    const FileDownloadSpecification &download = m_output.downloads.at(index);
    Check &entry = m_checkData[index];
    const QString installed = m_appRootPath + QLatin1Char('/') + replace.pureDestFilePath();
    entry.installed = isInstalled(installed, replace.hasUnzip() ? replace.unzipMd5 : replace.md5,
                                  replace.hasUnzip() ? replace.unzipSha256 : replace.sha256, &entry.installedMd5);
    if (entry.installed) {
        entry.oldLeft = !Installation::isSpecialFileName(QFileInfo(installed).fileName())
            && QFileInfo::exists(m_appRootPath + QLatin1Char('/') + replace.oldDestFileName());
        entry.stagedLeft = QFileInfo::exists(m_appRootPath + QLatin1Char('/') + replace.stagedDestFileName());
    } else {
        const QString fetched = m_tempDir + QLatin1Char('/') + replace.fileName;
        // Taken before and after: a file that changed while it was hashed gets no stamp.
        const FileStamp before = FileStamp::of(fetched);
        entry.fetched = fileMatches(fetched, download.md5, download.sha256);
        if (entry.fetched && FileStamp::of(fetched) == before)
            entry.fetchedStamp = before;
    }
}

void MakeDownloadReplaceListFunc::checkAll(int counter, int total)
{
    const qsizetype count = m_checks.size();
    if (count == 0)
        return;
    // Hashing is bound by the processor when the files are in the page cache, as they are
    // after a download or on a second run: one worker per core. This thread only reports,
    // one step per entry as each is done, so that progress keeps coming from one thread.
    const int workers = int(qMin<qsizetype>(qMax(1, QThread::idealThreadCount()), count));
    std::atomic<qsizetype> next{0};
    QSemaphore done;
    QThreadPool pool;
    pool.setMaxThreadCount(workers);
    for (int i = 0; i < workers; ++i) {
        pool.start([this, count, &next, &done] {
            for (qsizetype index = next++; index < count; index = next++) {
                check(index);
                done.release();
            }
        });
    }
    for (qsizetype i = 0; i < count; ++i) {
        done.acquire();
        ++counter;
        emit progress(qreal(counter) / total);
    }
    pool.waitForDone();
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    RunConfiguration *configuration, FileSpecifications &target, QObject *parent, double weight,
    const ReleaseStatement *statement, const PatchIndex *patches)
    : ASyncTaskSpecification(parent, weight)
    , m_configuration(configuration)
    , m_target(&target)
    , m_statement(statement)
    , m_patches(patches)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunction()
{
    return new MakeDownloadReplaceListFunc(m_configuration, m_own,
                                           m_statement ? *m_statement : ReleaseStatement(),
                                           m_patches && !m_patches->isEmpty() ? m_patches : nullptr);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool pass)
{
    if (pass) {
        m_target->downloads = m_own.downloads;
        m_target->replaces = m_own.replaces;
        m_target->deletes = m_own.deletes;
        m_target->hashed = m_own.hashed;
        // The one record of what this run verified: what a stage finds out later replaces it.
        for (const FileReplaceSpecification &file : std::as_const(m_own.replaces)) {
            const auto found = m_own.hashed.constFind(file.fileName);
            if (found != m_own.hashed.cend())
                m_configuration->m_hashedFiles.insert(file.fileName, found.value());
            else
                m_configuration->m_hashedFiles.remove(file.fileName);
        }
    }
    ASyncTaskSpecification::runDone(pass);
}

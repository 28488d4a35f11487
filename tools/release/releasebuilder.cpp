/*
 * Turns a staged client directory into a signed version directory on the mirror. build() runs its
 * steps in a fixed order. It validates the settings, lists and checks the staged files, marks the
 * ones to pack and gathers deletes from earlier releases. It then prepares the version directory,
 * copies or gzips each file while recording its MD5 and size in m_ini, and writes the change log,
 * patches, signed manifest and optional release statement. Each step reports failure through
 * fail(), which stores the text in m_error and returns false. If a step after prepareVersionDir
 * fails, the version directory is removed again.
 */
#include "releasebuilder.h"

#include "patchindex.h"
#include "patchsetwriter.h"
#include "releasekey.h"
#include "releasestatement.h"
#include "statementkey.h"
#include "statementwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace {

// Buffer size for streamAndHash: each read and write moves at most 1 MiB, so memory stays bounded
// whatever the file size.
const qint64 ChunkSize = 1024 * 1024;

QString cleanAbsolute(const QString &path)
{
    // Makes the path absolute against the current directory and drops "." and ".." parts and
    // doubled separators, so the prefix test in isInside compares like with like.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool isInside(const QString &path, const QString &dir)
{
    // The appended "/" keeps a sibling with a common prefix out: "/a/bc" is not inside "/a/b", but
    // "/a/b/c" is.
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

// Files below `root` (hidden ones too, through linked directories), as sorted
// relative paths. Entries that are not regular files (broken links, sockets,
// devices) go to `irregular` rather than vanishing from a release unnoticed.
QStringList filesBelow(const QString &root, QStringList *irregular = nullptr)
{
    QStringList files;
    const QString absRoot = cleanAbsolute(root);
    const QDir base(absRoot);
    // Hidden and System are needed so dot files and entries such as broken links are listed at
    // all; NoDotAndDotDot keeps "." and ".." out.
    QDirIterator it(absRoot, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        // A link to a regular file counts as a file here; directory entries are neither kept nor
        // reported as irregular.
        if (it.fileInfo().isFile())
            files.append(relative);
        else if (!it.fileInfo().isDir() && irregular)
            irregular->append(relative);
    }
    // Sorting gives a fixed publishing order, and so a fixed order of the entries added to m_ini.
    std::sort(files.begin(), files.end());
    return files;
}

bool ensureParent(const QString &path, QString *error)
{
    const QString dir = QFileInfo(path).absolutePath();
    // mkpath also returns true when the directory already exists.
    if (QDir().mkpath(dir))
        return true;
    *error = QStringLiteral("Cannot create directory %1").arg(dir);
    return false;
}

// Reads `in` (opened from `src`) to its end in chunks, hashing every chunk and handing it
// to `write`, which returns false when it cannot take it; `dst` names the target in errors.
template <typename Write>
bool streamAndHash(QFile &in, const QString &src, const QString &dst, Write write, QByteArray *md5,
                   quint64 *size, QString *error)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    quint64 total = 0;
    // Uninitialized skips zero-filling; only the first n bytes of each read are ever used.
    QByteArray buf(ChunkSize, Qt::Uninitialized);
    for (;;) {
        // read returns -1 on error and 0 at end of file, which ends the loop.
        const qint64 n = in.read(buf.data(), buf.size());
        if (n < 0) {
            *error = QStringLiteral("Cannot read %1: %2").arg(src, in.errorString());
            return false;
        }
        if (n == 0)
            break;
        // Each chunk is hashed before it is written, so the digest covers exactly the bytes handed
        // to write.
        hash.addData(QByteArrayView(buf.constData(), n));
        if (!write(buf.constData(), n)) {
            *error = QStringLiteral("Cannot write %1").arg(dst);
            return false;
        }
        total += quint64(n);
    }
    *md5 = hash.result().toHex();
    *size = total;
    return true;
}

// Streams `src` into `dst`, hashing what it reads: one pass, constant memory.
bool copyAndHash(const QString &src, const QString &dst, QByteArray *md5, quint64 *size, QString *error)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(src, in.errorString());
        return false;
    }
    if (!ensureParent(dst, error))
        return false;
    QFile out(dst);
    const auto writeError = [&] {
        *error = QStringLiteral("Cannot write %1: %2").arg(dst, out.errorString());
        return false;
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return writeError();
    const auto write = [&out](const char *data, qint64 n) { return out.write(data, n) == n; };
    // streamAndHash sets only a generic message when write fails; if the QFile recorded an error,
    // writeError replaces that message with one carrying out.errorString().
    if (!streamAndHash(in, src, dst, write, md5, size, error)) {
        if (out.error() != QFileDevice::NoError)
            return writeError();
        return false;
    }
    // close() returns nothing, so flush failures and close failures are both caught by checking
    // error() afterwards.
    if (!out.flush())
        return writeError();
    out.close();
    if (out.error() != QFileDevice::NoError)
        return writeError();
    return true;
}

bool hashFile(const QString &path, QByteArray *md5, quint64 *size, QString *error)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, in.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    // addData reads the device to its end and returns false if reading fails.
    if (!hash.addData(&in)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, in.errorString());
        return false;
    }
    *md5 = hash.result().toHex();
    *size = quint64(in.size());
    return true;
}

// Deleter for unique_ptr, so every early return after gzopen closes the gzip stream.
struct GzCloser
{
    void operator()(gzFile_s *f) const { gzclose(f); }
};

// Packs `src` into the gzip file `dst`, hashing the unpacked bytes on the way.
bool gzipAndHash(const QString &src, const QString &dst, QByteArray *md5, quint64 *size, QString *error)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(src, in.errorString());
        return false;
    }
    if (!ensureParent(dst, error))
        return false;
    // encodeName converts the path to the local filesystem encoding that gzopen expects; "wb"
    // writes a gzip file.
    std::unique_ptr<gzFile_s, GzCloser> out(gzopen(QFile::encodeName(dst).constData(), "wb"));
    if (!out) {
        *error = QStringLiteral("Cannot write %1").arg(dst);
        return false;
    }
    const auto write = [&out](const char *data, qint64 n) {
        // gzwrite returns the number of bytes it took; n is at most ChunkSize, so it fits both
        // unsigned and int.
        return gzwrite(out.get(), data, unsigned(n)) == int(n);
    };
    if (!streamAndHash(in, src, dst, write, md5, size, error))
        return false;
    // release() hands the stream to gzclose here so its result can be checked and the deleter does
    // not close it twice; gzclose flushes the remaining compressed data, so a late write error
    // shows up only here.
    if (gzclose(out.release()) != Z_OK) {
        *error = QStringLiteral("Cannot write %1").arg(dst);
        return false;
    }
    return true;
}

// Only these three characters make a pattern a wildcard; any other pattern is compared literally.
bool hasWildcard(const QString &pattern)
{
    return pattern.contains(QLatin1Char('*')) || pattern.contains(QLatin1Char('?'))
           || pattern.contains(QLatin1Char('['));
}

bool matchesPattern(const QString &pattern, const QString &relativePath)
{
    const bool wholePath = pattern.contains(QLatin1Char('/'));
    const QString subject = wholePath ? relativePath : QFileInfo(relativePath).fileName();
    if (!hasWildcard(pattern))
        return subject == pattern;
    // The converted expression is anchored, so it must match the whole subject, not just part of
    // it.
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern));
    return re.match(subject).hasMatch();
}

} // namespace

ReleaseBuilder::ReleaseBuilder() = default;

QString ReleaseBuilder::versionDir() const
{
    // Root "/srv/mirror" and version 42 give "/srv/mirror/42".
    return QDir(m_mirrorRoot).filePath(QString::number(m_version));
}

QString ReleaseBuilder::productIniPath() const
{
    // For example "/srv/mirror/42/client_linux_x86.ini".
    return QDir(versionDir()).filePath(m_clientType + QStringLiteral(".ini"));
}

namespace {

// The updater writes a new copy beside each installed file under "_new_" + name and sets the
// old one aside under "_old_" + name, and holds its lock file "update.lock" at the top of the
// installation; it refuses a product ini naming such files.
bool isReservedName(const QString &relativePath)
{
    // Only the last path component is checked for the prefixes, while "update.lock" is reserved
    // only at the top, as a whole relative path.
    const QString name = relativePath.section(QLatin1Char('/'), -1);
    return name.startsWith(QLatin1String("_old_")) || name.startsWith(QLatin1String("_new_"))
        || relativePath == QLatin1String("update.lock");
}

QString reservedNameError(const QString &relativePath)
{
    return QStringLiteral("Cannot publish %1: file names beginning with \"_old_\" or \"_new_\", and "
                          "update.lock, are reserved for the updater's own files")
        .arg(relativePath);
}

} // namespace

QString ReleaseBuilder::statementPath() const
{
    return QDir(versionDir()).filePath(ReleaseStatement::fileName(m_clientType));
}

bool ReleaseBuilder::writeStatement()
{
    // Without a statement key, no statement is written and the build still succeeds.
    if (!m_statementKey)
        return true;
    if (!m_statementKey->isPrivate())
        return fail(QStringLiteral("The release statement key is not a private key"));
    // A negative count would put the expiry before signedAt.
    if (m_expiryDays < 0)
        return fail(QStringLiteral("A release statement cannot expire before it is signed"));
    ReleaseStatement statement;
    QString error;
    // build() calls this last, after the files, patches and signed manifest are in place in the
    // version directory.
    if (!StatementWriter::describe(versionDir(), m_ini, m_clientType, m_version, &statement, &error))
        return fail(error);
    // The default QDateTime is invalid, which means now in UTC; setStatementTime fixes the time
    // instead.
    statement.signedAt = m_statementTime.isValid() ? m_statementTime : QDateTime::currentDateTimeUtc();
    // With 0 days, expires keeps the value ReleaseStatement was constructed with.
    if (m_expiryDays > 0)
        statement.expires = statement.signedAt.addDays(m_expiryDays);
    if (!StatementWriter::write(statementPath(), statement, *m_statementKey, &error))
        return fail(error);
    return true;
}

bool ReleaseBuilder::fail(const QString &text)
{
    // Always returns false so callers can write "return fail(...)"; a later failure overwrites the
    // text.
    m_error = text;
    return false;
}

bool ReleaseBuilder::validate()
{
    // Checks run in order, and only the first failure is reported.
    if (m_stageDir.isEmpty() || !QFileInfo(m_stageDir).isDir())
        return fail(QStringLiteral("Staged client directory %1 does not exist").arg(m_stageDir));
    if (m_mirrorRoot.isEmpty())
        return fail(QStringLiteral("No output directory given"));
    // The default version is -1, so a builder whose version was never set fails here.
    if (m_version < 0)
        return fail(QStringLiteral("The version number must be a non-negative integer"));
    // The client type becomes file names directly in the version directory, so it must be a single
    // plain name.
    if (m_clientType.isEmpty() || m_clientType.contains(QLatin1Char('/'))
        || m_clientType.contains(QLatin1Char('\\')) || m_clientType == QLatin1String(".")
        || m_clientType == QLatin1String(".."))
        return fail(QStringLiteral("Invalid client type \"%1\": it names a file, without \"/\"").arg(m_clientType));
    // The section is a directory name on the mirror and an INI section of its own:
    // "delete" has another meaning and "General" reads as no section at all.
    if (m_section.isEmpty() || m_section.contains(QLatin1Char('/')) || m_section.contains(QLatin1Char('\\'))
        || m_section == QLatin1String(".") || m_section == QLatin1String("..")
        || m_section == ProductIni::DeleteSection
        || m_section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0
        || m_section == m_clientType + QStringLiteral(".ini")
        || m_section == m_clientType + QStringLiteral(".ini.sig")
        || m_section == QLatin1String("changelog_client.txt")
        || m_section == ReleaseStatement::fileName(m_clientType))
        return fail(QStringLiteral("Invalid section name \"%1\": it must be a plain directory name other than "
                                   "\"delete\" and \"General\"")
                        .arg(m_section));
    if (!m_key || m_key->isNull())
        return fail(QStringLiteral("No signing key given"));
    if (!m_key->isPrivate())
        return fail(QStringLiteral("The signing key is a public key; signing needs the private key file"));
    // If the stage lay inside the version directory, replacing it would delete the stage; if the
    // version directory lay inside the stage, published output would sit among the staged files.
    if (isInside(cleanAbsolute(versionDir()), cleanAbsolute(m_stageDir))
        || isInside(cleanAbsolute(m_stageDir), cleanAbsolute(versionDir())))
        return fail(QStringLiteral("The version directory %1 and the staged directory %2 must not contain each other")
                        .arg(versionDir(), m_stageDir));
    // An empty path means no change log.
    if (!m_changeLog.isEmpty() && !QFileInfo(m_changeLog).isFile())
        return fail(QStringLiteral("Change log %1 does not exist").arg(m_changeLog));
    return true;
}

bool ReleaseBuilder::collectStagedFiles(QList<StagedFile> *files)
{
    QStringList irregular;
    const QStringList staged = filesBelow(m_stageDir, &irregular);
    // Only the first irregular entry is named in the error.
    if (!irregular.isEmpty())
        return fail(QStringLiteral("%1 in the staged directory is not a regular file (a broken link, a socket "
                                   "or a device)")
                        .arg(irregular.first()));
    for (const QString &path : staged) {
        // Each relative path becomes a product ini key.
        if (path.contains(QLatin1Char('\\')))
            return fail(QStringLiteral("Cannot publish %1: a backslash cannot appear in a product ini key").arg(path));
        if (isReservedName(path))
            return fail(reservedNameError(path));
        // Every file starts unpacked; applyPackPatterns marks the packed ones.
        files->append(StagedFile{path, false});
    }
    if (files->isEmpty())
        return fail(QStringLiteral("Staged client directory %1 holds no files").arg(m_stageDir));
    return true;
}

bool ReleaseBuilder::applyPackPatterns(QList<StagedFile> *files)
{
    // A file may match several patterns; once marked packed, it stays packed.
    for (const QString &pattern : m_packPatterns) {
        bool matched = false;
        for (StagedFile &f : *files) {
            if (matchesPattern(pattern, f.relativePath)) {
                f.packed = true;
                matched = true;
            }
        }
        if (!matched)
            return fail(QStringLiteral("Pack pattern \"%1\" matches no staged file").arg(pattern));
    }
    // Checks published keys for clashes: staged "a.txt" packed becomes "a.txt.gz" and would clash
    // with an unpacked staged "a.txt.gz".
    QSet<QString> keys;
    for (const StagedFile &f : *files) {
        const QString key = f.packed ? f.relativePath + QStringLiteral(".gz") : f.relativePath;
        if (keys.contains(key))
            return fail(QStringLiteral("Two staged files would be published as %1; rename one or pack neither")
                            .arg(key));
        keys.insert(key);
    }
    return true;
}

bool ReleaseBuilder::loadPrevious(const QString &path, QStringList *installed, QStringList *deleted)
{
    const QFileInfo info(path);
    QString iniPath;
    // The checks run in order, so a staged directory that happens to hold "<client type>.ini" is
    // read as a version directory through that ini.
    if (info.isFile())
        iniPath = path;
    else if (info.isDir() && QFileInfo(QDir(path).filePath(m_clientType + QStringLiteral(".ini"))).isFile())
        iniPath = QDir(path).filePath(m_clientType + QStringLiteral(".ini"));
    else if (info.isDir()) {
        *installed += filesBelow(path);
        return true;
    } else {
        return fail(QStringLiteral("Previous release %1 does not exist").arg(path));
    }
    ProductIni previous;
    QString error;
    if (!ProductIni::read(iniPath, &previous, &error))
        return fail(error);
    // An empty previous ini is refused.
    if (previous.isEmpty())
        return fail(QStringLiteral("Previous product ini %1 lists no files").arg(iniPath));
    *installed += previous.installedPaths();
    *deleted += previous.deletes();
    return true;
}

QString ReleaseBuilder::patchIndexPath() const
{
    return QDir(versionDir()).filePath(PatchIndex::fileName(m_clientType));
}

bool ReleaseBuilder::writePatches()
{
    // With patches off or no previous release, nothing is written and m_patchCount stays at
    // build()'s reset value of 0.
    if (!m_writePatches || m_previous.isEmpty())
        return true;
    PatchSetWriter::Result result;
    QString error;
    // Reads m_ini, so it must run after every file is published.
    if (!PatchSetWriter::write(versionDir(), m_clientType, m_stageDir, m_ini, m_previous, *m_key, &result, &error))
        return fail(error);
    m_patchCount = result.patches;
    return true;
}

bool ReleaseBuilder::prepareVersionDir(bool *created)
{
    const QString dir = versionDir();
    QDir d(dir);
    // An existing but empty directory is reused even without setReplaceExisting.
    if (d.exists() && !d.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!m_replaceExisting)
            return fail(QStringLiteral("Version directory %1 already exists and is not empty").arg(dir));
        if (!d.removeRecursively())
            return fail(QStringLiteral("Cannot remove the existing version directory %1").arg(dir));
    }
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("Cannot create directory %1").arg(dir));
    *created = true;
    return true;
}

bool ReleaseBuilder::publishFile(const StagedFile &file)
{
    // Stage "/s", path "bin/app" and section "client" copy "/s/bin/app" to "<version
    // dir>/client/bin/app".
    const QString src = QDir(m_stageDir).filePath(file.relativePath);
    const QString sectionDir = QDir(versionDir()).filePath(m_section);
    QByteArray md5;
    quint64 size = 0;
    QString error;
    if (!file.packed) {
        if (!copyAndHash(src, QDir(sectionDir).filePath(file.relativePath), &md5, &size, &error))
            return fail(error);
        m_ini.addFile(m_section, file.relativePath, md5, size);
        return true;
    }
    const QString key = file.relativePath + QStringLiteral(".gz");
    const QString dst = QDir(sectionDir).filePath(key);
    QByteArray packedMd5;
    quint64 packedSize = 0;
    // Records both sides of the packed file: the unpacked MD5 and size come from streaming, and
    // the ".gz" file is hashed in a second pass because its bytes are not seen while gzip writes
    // them.
    if (!gzipAndHash(src, dst, &md5, &size, &error) || !hashFile(dst, &packedMd5, &packedSize, &error))
        return fail(error);
    // Key "bin/app.gz" is listed as unpacking to "bin/app".
    m_ini.addPacked(m_section, key, packedMd5, packedSize, md5, size, file.relativePath);
    return true;
}

bool ReleaseBuilder::writeManifest()
{
    QString error;
    const QByteArray text = m_ini.toBytes(&error);
    // toBytes returns a null array on failure.
    if (text.isNull())
        return fail(error);

    // The updater reads this text with the same reader; anything that does not
    // come back as written would be a broken release.
    ProductIni readBack;
    if (!ProductIni::fromBytes(text, &readBack, &error))
        return fail(error);
    // Joins section, key and value of each entry into one string and sorts them, so only content
    // counts, not order.
    auto sortedEntries = [](QList<ProductIni::Entry> list) {
        QStringList lines;
        for (const ProductIni::Entry &e : list)
            lines.append(e.section + QLatin1Char('\n') + e.key + QLatin1Char('\n') + e.value);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    QStringList deletesWritten = m_ini.deletes();
    QStringList deletesRead = readBack.deletes();
    std::sort(deletesWritten.begin(), deletesWritten.end());
    std::sort(deletesRead.begin(), deletesRead.end());
    if (sortedEntries(m_ini.entries()) != sortedEntries(readBack.entries()) || deletesWritten != deletesRead)
        return fail(QStringLiteral("The product ini does not read back as written; a file name cannot be "
                                   "represented in it"));

    const QByteArray sig = m_key->sign(text, &error);
    if (sig.isEmpty())
        return fail(QStringLiteral("Cannot sign the product ini: %1").arg(error));
    // Checking the fresh signature against the same key catches a bad signature before anything is
    // written.
    if (!m_key->verify(text, sig, &error))
        return fail(QStringLiteral("The fresh signature does not verify: %1").arg(error));

    const QString iniPath = productIniPath();
    if (!ReleaseIo::writeAtomic(iniPath, text, &error))
        return fail(error);
    if (!ReleaseIo::writeAtomic(iniPath + QStringLiteral(".sig"), sig, &error)) {
        // Without this removal, the mirror could serve an ini with no signature beside it.
        QFile::remove(iniPath);
        return fail(QStringLiteral("%1; the product ini %2 was removed again").arg(error, iniPath));
    }
    return true;
}

bool ReleaseBuilder::build()
{
    // Resets all per-build state so a builder can be reused, and productIni() and patchCount()
    // describe only this build.
    m_error.clear();
    m_ini = ProductIni();
    m_patchCount = 0;
    if (!validate())
        return false;

    QList<StagedFile> files;
    if (!collectStagedFiles(&files) || !applyPackPatterns(&files))
        return false;

    QStringList previousInstalled;
    QStringList previousDeleted;
    for (const QString &previous : std::as_const(m_previous)) {
        if (!loadPrevious(previous, &previousInstalled, &previousDeleted))
            return false;
    }
    QSet<QString> current;
    for (const StagedFile &f : files)
        current.insert(f.relativePath);
    // An explicit delete naming a file in this release is an error, while previous files that
    // reappear are just skipped below.
    for (const QString &d : m_extraDeletes) {
        if (current.contains(d))
            return fail(QStringLiteral("%1 is listed for deletion but is part of this release").arg(d));
    }
    QStringList deletes;
    // Previous installed a and b plus previous delete c, with b staged again, give deletes a and
    // c; duplicates are dropped.
    for (const QString &d : previousInstalled + previousDeleted + m_extraDeletes) {
        if (current.contains(d) || deletes.contains(d))
            continue;
        if (isReservedName(d))
            return fail(reservedNameError(d));
        deletes.append(d);
    }
    // Sorted so the delete section has a fixed order.
    std::sort(deletes.begin(), deletes.end());

    bool created = false;
    if (!prepareVersionDir(&created))
        return false;

    bool ok = true;
    // Stops at the first failure; publishFile has already set m_error.
    for (const StagedFile &f : files) {
        if (!publishFile(f)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        // Deletes enter m_ini only after every file was published.
        for (const QString &d : deletes)
            m_ini.addDelete(d);
        if (!m_changeLog.isEmpty()) {
            QByteArray md5;
            quint64 size = 0;
            QString error;
            // The change log is copied under a fixed name; its hash and size are not used.
            if (!copyAndHash(m_changeLog, QDir(versionDir()).filePath(QStringLiteral("changelog_client.txt")),
                             &md5, &size, &error))
                ok = fail(error);
        }
    }
    // Before the manifest: a mirror syncing meanwhile never sees an index without its release.
    if (ok)
        ok = writePatches();
    if (ok)
        ok = writeManifest();
    if (ok)
        ok = writeStatement();
    // Cleanup covers every failure after prepareVersionDir, and the error notes the removal.
    if (!ok && created) {
        QDir(versionDir()).removeRecursively();
        m_error += QStringLiteral(" (the incomplete version directory %1 was removed)").arg(versionDir());
    }
    return ok;
}

/*
 * For each file in a new release's manifest, this looks up the same installed path in every
 * earlier release. If the earlier file was published gzipped, it is unpacked first, then checked
 * against the earlier manifest's MD5. A delta is then written into a scratch directory with
 * DeltaWriter. loadEarlier turns each previous path into a map from installed path to source file,
 * and write walks those maps in the order given. Patches not smaller than half the published size
 * are dropped. The rest are copied under the version directory and listed per file in a second
 * manifest, which is signed with the release key and written next to its signature.
 */
#include "patchsetwriter.h"

#include "deltawriter.h"
#include "patchindex.h"
#include "releasekey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <zlib.h>

#include <memory>

namespace {

// One file of an earlier release, stored in EarlierRelease under its installed path; path is where
// its bytes can be read now.
struct EarlierFile
{
    QString path;
    bool packed = false;
    QString md5; // the installed form's, from the earlier product ini; empty for a staged file
};

using EarlierRelease = QHash<QString, EarlierFile>;

// Sets the message and returns false, so each error path is a single return statement; error must
// not be null.
bool fail(QString *error, const QString &text)
{
    *error = text;
    return false;
}

// Streams the file through addData rather than reading it whole. The hex digest comes out
// lowercase, matching the toLower applied to manifest MD5s before every comparison in write.
bool md5Of(const QString &path, QString *md5, QString *error)
{
    QFile in(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!in.open(QIODevice::ReadOnly) || !hash.addData(&in))
        return fail(error, QStringLiteral("Cannot read %1: %2").arg(path, in.errorString()));
    *md5 = QString::fromLatin1(hash.result().toHex());
    return true;
}

// Lets unique_ptr call gzclose on every return path of gunzip, early failures included.
struct GzCloser
{
    void operator()(gzFile_s *f) const { gzclose(f); }
};

// Copies the unpacked bytes in 1 MiB chunks: gzread returns 0 at the end of the data and a
// negative count on a read or format error.
bool gunzip(const QString &src, const QString &dst, QString *error)
{
    std::unique_ptr<gzFile_s, GzCloser> in(gzopen(QFile::encodeName(src).constData(), "rb"));
    QFile out(dst);
    if (!in || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(error, QStringLiteral("Cannot unpack %1").arg(src));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const int n = gzread(in.get(), buffer.data(), unsigned(buffer.size()));
        if (n < 0)
            return fail(error, QStringLiteral("Cannot unpack %1").arg(src));
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n)
            return fail(error, QStringLiteral("Cannot write %1: %2").arg(dst, out.errorString()));
    }
    return out.flush();
}

// A previous path comes in three forms: a plain file (a bare product ini) adds nothing, a
// directory holding CLIENT_TYPE.ini is read as a version directory, and any other directory is
// walked as a staged tree.
bool loadEarlier(const QString &previous, const QString &clientType, EarlierRelease *files, QString *error)
{
    const QFileInfo info(previous);
    // A bare product ini names files but holds none to patch from.
    if (info.isFile())
        return true;
    if (!info.isDir())
        return fail(error, QStringLiteral("Previous release %1 does not exist").arg(previous));
    const QDir dir(previous);
    const QString iniPath = dir.filePath(clientType + QStringLiteral(".ini"));
    if (QFileInfo(iniPath).isFile()) {
        ProductIni ini;
        if (!ProductIni::read(iniPath, &ini, error))
            return false;
        for (const ProductIni::Entry &e : ini.entries()) {
            const QStringList fields = e.fields();
            // Two fields is a plain entry "md5::size". Five is a packed one,
            // "packedMd5::packedSize::md5::size::name", so index 2 holds the unpacked MD5. write
            // reads the new manifest by the same rule. Other shapes are skipped.
            if (fields.size() != 2 && fields.size() != 5)
                continue;
            EarlierFile f;
            // The published copy lives at section/key inside the version directory, which for a
            // packed entry is the gzipped name, while the map key is the installed name.
            f.path = dir.filePath(e.section + QLatin1Char('/') + e.key);
            f.packed = fields.size() == 5;
            f.md5 = (f.packed ? fields.at(2) : fields.at(0)).toLower();
            files->insert(e.installedPath(), f);
        }
        return true;
    }
    // Staged tree: every file, hidden ones included, is keyed by its path relative to the
    // directory and carries no MD5, so nothing is checked against it later.
    QDirIterator it(previous, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        EarlierFile f;
        f.path = path;
        files->insert(dir.relativeFilePath(path), f);
    }
    return true;
}

} // namespace

bool PatchSetWriter::write(const QString &versionDir, const QString &clientType, const QString &stageDir,
                           const ProductIni &ini, const QStringList &previous, const ReleaseKey &key,
                           Result *result, QString *error)
{
    *result = Result();
    // All earlier releases are loaded before any patch is written, so a missing --previous path
    // fails before anything lands in the version directory.
    QList<EarlierRelease> earlier;
    for (const QString &p : previous) {
        EarlierRelease files;
        if (!loadEarlier(p, clientType, &files, error))
            return false;
        earlier.append(files);
    }
    // The scratch directory holds one "base" and one "patch" file, reused for every pair and
    // removed with the QTemporaryDir when write returns.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return fail(error, QStringLiteral("Cannot create a temporary directory: %1").arg(scratch.errorString()));
    const QDir version(versionDir);

    ProductIni index;
    for (const ProductIni::Entry &e : ini.entries()) {
        const QStringList fields = e.fields();
        if (fields.size() != 2 && fields.size() != 5)
            continue;
        const QString newMd5 = (fields.size() == 5 ? fields.at(2) : fields.at(0)).toLower();
        // Index 1 is the published size in both layouts, so for a packed entry it is the gzipped
        // size. That is what a patch is weighed against: with 10 MB published, a 6 MB patch gives
        // 12 >= 10 and is dropped, while a 4 MB patch gives 8 < 10 and is kept.
        const quint64 publishedSize = fields.at(1).toULongLong();
        // The new side is read from the stage directory under the installed name, so both ends of
        // each delta are files as installed, never their packed form.
        const QString newPath = QDir(stageDir).filePath(e.installedPath());
        QList<PatchIndex::Patch> patches;
        for (const EarlierRelease &release : std::as_const(earlier)) {
            const auto found = release.constFind(e.installedPath());
            if (found == release.constEnd())
                continue;
            QString basePath = found->path;
            if (found->packed) {
                basePath = scratch.filePath(QStringLiteral("base"));
                if (!gunzip(found->path, basePath, error))
                    return false;
            }
            QString baseMd5;
            if (!md5Of(basePath, &baseMd5, error))
                return false;
            // The base is what players have installed; one that is not what its release
            // promised would give patches nobody can apply.
            if (!found->md5.isEmpty() && found->md5 != baseMd5)
                return fail(error, QStringLiteral("%1 does not match the earlier release's product ini")
                                       .arg(found->path));
            // An earlier file identical to the new one needs no patch and is not counted as
            // considered.
            if (baseMd5 == newMd5)
                continue;
            // Two earlier releases may ship the same base bytes; one patch per base MD5 serves
            // both, and the second occurrence is not counted again.
            bool known = false;
            for (const PatchIndex::Patch &p : std::as_const(patches))
                known = known || p.baseMd5 == baseMd5;
            if (known)
                continue;
            ++result->considered;

            PatchIndex::Patch patch;
            patch.baseMd5 = baseMd5;
            patch.path = PatchIndex::patchPath(baseMd5, newMd5);
            const QString patchFile = version.filePath(patch.path);
            const QString part = scratch.filePath(QStringLiteral("patch"));
            // The previous pair's output is removed so the part path holds only what this
            // DeltaWriter call writes.
            QFile::remove(part);
            if (!DeltaWriter::write(basePath, newPath, part, error))
                return fail(error, QStringLiteral("Cannot write a patch for %1: %2").arg(e.installedPath(), *error));
            const quint64 size = quint64(QFileInfo(part).size());
            // Kept only when strictly smaller than half the published size; a dropped patch still
            // counts in considered but not in patches.
            if (size * 2 >= publishedSize)
                continue;
            if (!QDir().mkpath(QFileInfo(patchFile).absolutePath()))
                return fail(error, QStringLiteral("Cannot create directory %1").arg(QFileInfo(patchFile).absolutePath()));
            // QFile::copy will not overwrite an existing destination, so a patch left by an
            // earlier run under the same name is removed first.
            QFile::remove(patchFile);
            if (!QFile::copy(part, patchFile))
                return fail(error, QStringLiteral("Cannot write %1").arg(patchFile));
            // The MD5 recorded in the index is taken from the copy in the version directory, the
            // file clients will fetch.
            if (!md5Of(patchFile, &patch.md5, error))
                return false;
            patch.size = size;
            patches.append(patch);
            ++result->patches;
            result->patchBytes += size;
        }
        // The index uses the manifest entry's own section and key, so a packed file's patches are
        // listed under its packed name.
        if (!patches.isEmpty())
            index.addRaw(e.section, e.key, PatchIndex::formatValue(patches));
    }
    // With no patch kept, neither the index nor its signature is written.
    if (index.entries().isEmpty())
        return true;

    const QByteArray text = index.toBytes(error);
    if (text.isNull())
        return false;
    const QByteArray sig = key.sign(text, error);
    if (sig.isEmpty())
        return fail(error, QStringLiteral("Cannot sign the patch index: %1").arg(*error));
    const QString indexPath = version.filePath(PatchIndex::fileName(clientType));
    if (!ReleaseIo::writeAtomic(indexPath, text, error))
        return false;
    // If the signature cannot be written, the index just written is removed, so it is not left
    // without its .sig.
    if (!ReleaseIo::writeAtomic(indexPath + QStringLiteral(".sig"), sig, error)) {
        QFile::remove(indexPath);
        return false;
    }
    return true;
}

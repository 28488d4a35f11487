/*
 * Rewrites the compiled download list so that a file whose installed copy is a base listed in the
 * patch index is fetched as a patch instead of whole. choose first maps each replace record by
 * "section/fileName", then walks the downloads: entries without a replace record, without index
 * bases, with a clashing unpacked name or without a matching patch stay as they are. A patched
 * entry gets its patch fields and target sums, and a packed one has its replace record rewritten
 * to the unpacked file. Entries whose result already sits in the working directory are dropped.
 */
#include "patchplanner.h"

#include "checksignaturetaskspecification.h"
#include "digest.h"
#include "patchindex.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

bool matches(const QString &path, const QString &md5, const QString &sha256)
{
    // A missing or non-regular file never matches, so the check is never run on it.
    if (!QFileInfo(path).isFile())
        return false;
    CheckSigFunc check(path, md5, sha256);
    return check.run();
}

} // namespace

QString PatchPlanner::md5Of(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return QString();
    QFile file(path);
    Digest hash(Digest::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

void PatchPlanner::choose(FileSpecifications &lists, const PatchIndex &index, const QString &appRoot,
                          const QString &tempDir, const QHash<QString, QString> &installedMd5)
{
    // Keyed by "section/fileName", the same key each download is looked up by.
    QHash<QString, int> replaceOf;
    QSet<QString> tempNames;
    for (int i = 0; i < lists.replaces.size(); ++i) {
        const FileReplaceSpecification &r = lists.replaces.at(i);
        replaceOf.insert(r.section + QLatin1Char('/') + r.fileName, i);
        tempNames.insert(r.fileName);
    }

    QList<FileDownloadSpecification> downloads;
    // Patches are named by content, so entries with the same old and new bytes share one.
    // Each entry fetches and deletes a copy of its own: tasks running side by side must not
    // write, check or remove each other's file.
    QHash<QString, int> patchUsers;
    for (FileDownloadSpecification d : std::as_const(lists.downloads)) {
        const auto found = replaceOf.constFind(d.section + QLatin1Char('/') + d.fileName);
        // A file the index has no bases for, or one with no replace record to install it, is
        // fetched whole.
        if (index.bases(d.section, d.fileName).isEmpty() || found == replaceOf.constEnd()) {
            downloads.append(d);
            continue;
        }
        FileReplaceSpecification &r = lists.replaces[*found];
        const QString output = r.hasUnzip() ? r.unzipFileName : d.fileName;
        // The unpacked result must not land on a name another entry downloads to.
        if (r.hasUnzip() && tempNames.contains(output)) {
            downloads.append(d);
            continue;
        }
        const auto known = installedMd5.constFind(r.pureDestFilePath());
        // An MD5 already read in this run is reused; only files not in installedMd5 are hashed
        // here.
        const QString base = known != installedMd5.constEnd() ? *known
                                                              : md5Of(appRoot + QLatin1Char('/') + r.pureDestFilePath());
        const PatchIndex::Patch *patch = index.find(d.section, d.fileName, base);
        if (!patch) {
            downloads.append(d);
            continue;
        }
        d.patchPath = patch->path;
        // The first user of a patch keeps its name and later ones get a suffix: three entries
        // sharing "p" fetch "p", "p.1" and "p.2".
        const int earlier = patchUsers[patch->path]++;
        d.patchLocal = earlier == 0 ? patch->path : patch->path + QLatin1Char('.') + QString::number(earlier);
        d.patchMd5 = patch->md5;
        d.patchSize = patch->size;
        d.patchBase = r.pureDestFilePath();
        d.patchOutput = output;
        d.targetMd5 = r.hasUnzip() ? r.unzipMd5 : d.md5;
        d.targetSha256 = r.hasUnzip() ? r.unzipSha256 : d.sha256;
        d.targetSize = r.hasUnzip() ? r.unzipSize : d.size;
        // The replace record now installs the unpacked file directly, so its unzip fields are
        // emptied.
        if (r.hasUnzip()) {
            r.fileName = output;
            r.md5 = d.targetMd5;
            r.sha256 = d.targetSha256;
            r.unzipFileName.clear();
            r.unzipMd5.clear();
            r.unzipSha256.clear();
            r.unzipSize = 0;
        }
        // An interrupted session may have made the file already, or fetched its patch.
        if (matches(tempDir + QLatin1Char('/') + output, d.targetMd5, d.targetSha256))
            continue;
        // The patch copy is checked against its MD5 only.
        d.patchFetched = matches(tempDir + QLatin1Char('/') + d.patchLocal, d.patchMd5, QString());
        downloads.append(d);
    }
    // Entries skipped because their result already exists are not in the new list.
    lists.downloads = downloads;
}

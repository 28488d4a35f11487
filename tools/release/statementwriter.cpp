/*
 * Builds and signs the release statement of a version directory. describe hashes what lies on
 * disk: the product ini file, the patch index if present, and each file the ini lists, plus the
 * unpacked content of packed files. The ini must already be written there, since its bytes are
 * read back rather than taken from the ProductIni. signedText cuts the times to whole seconds,
 * signs the body and appends the signature line, then parses the result and compares it with what
 * was meant; write does that and stores the text atomically.
 */
#include "statementwriter.h"

#include "patchindex.h"
#include "releasekey.h"
#include "statementkey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

namespace {

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// hash.addData reads the whole device; the result is 64 lower-case hex digits.
bool sha256OfFile(const QString &path, QByteArray *digest, QString *error)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return fail(error, QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    *digest = hash.result().toHex();
    return true;
}

bool sha256OfGzip(const QString &path, QByteArray *digest, QString *error)
{
    // gzopen also reads a file that is not gzip-compressed, passing its bytes through unchanged,
    // so such a file hashes as it is.
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return fail(error, QStringLiteral("Cannot read %1").arg(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    int n = 0;
    // gzread returns 0 at the end and -1 on an error, so the loop ends with n == 0 only when the
    // whole stream was read.
    while ((n = gzread(in, buffer.data(), unsigned(buffer.size()))) > 0)
        hash.addData(QByteArrayView(buffer.constData(), n));
    const bool ok = n == 0;
    gzclose(in);
    if (!ok)
        return fail(error, QStringLiteral("Cannot unpack %1").arg(path));
    *digest = hash.result().toHex();
    return true;
}

} // namespace

namespace StatementWriter {

bool describe(const QString &versionDir, const ProductIni &ini, const QString &clientType, int version,
              ReleaseStatement *statement, QString *error)
{
    ReleaseStatement s;
    s.clientType = clientType;
    s.version = version;
    const QDir dir(versionDir);
    // The digest is of the ini as stored in the directory; the `ini` argument only supplies the
    // list of entries below.
    if (!sha256OfFile(dir.filePath(clientType + QStringLiteral(".ini")), &s.productIniSha256, error))
        return false;
    // Ties the release's patch index to it: a strict updater uses no other.
    const QString patchIndex = dir.filePath(PatchIndex::fileName(clientType));
    // Without a patch index file, patchIndexSha256 keeps its default value.
    if (QFileInfo::exists(patchIndex) && !sha256OfFile(patchIndex, &s.patchIndexSha256, error))
        return false;
    for (const ProductIni::Entry &entry : ini.entries()) {
        const QString published = dir.filePath(entry.section + QLatin1Char('/') + entry.key);
        ReleaseStatement::FileHashes hashes;
        if (!sha256OfFile(published, &hashes.sha256, error))
            return false;
        // Packed entries get two digests: the stored compressed file and its decompressed content.
        if (entry.isPacked() && !sha256OfGzip(published, &hashes.unpackedSha256, error))
            return false;
        // Keyed by the remote path, so two entries with the same section and key leave one record.
        s.files.insert(ReleaseStatement::remotePath(entry.section, entry.key), hashes);
    }
    *statement = s;
    return true;
}

QByteArray signedText(const ReleaseStatement &statement, const StatementKey &key, QString *error)
{
    if (!key.isPrivate()) {
        fail(error, QStringLiteral("Signing a release statement needs its private key"));
        return QByteArray();
    }
    // The text holds whole seconds.
    ReleaseStatement s = statement;
    // Sub-second parts would not survive the text, so the read-back comparison would fail; e.g. a
    // time ending in .750 s becomes the whole second before it, in UTC.
    for (QDateTime *time : {&s.signedAt, &s.expires}) {
        if (time->isValid())
            *time = QDateTime::fromSecsSinceEpoch(time->toSecsSinceEpoch(), Qt::UTC);
    }
    const QByteArray body = s.body();
    // body() yields nothing when a field is missing or cannot be written, which is reported here
    // instead of signing an empty text.
    if (body.isEmpty()) {
        fail(error, QStringLiteral("The release statement lacks a field or holds one it cannot write"));
        return QByteArray();
    }
    const QByteArray text = body + ReleaseStatement::signatureLine(key.sign(body));
    // What the updater will read must be what was meant.
    ReleaseStatement readBack;
    QString why;
    // The comparison is with the normalised copy `s`, not the caller's statement, so only the
    // intended loss of sub-second precision is tolerated.
    if (!ReleaseStatement::parse(text, &readBack, nullptr, nullptr, &why) || !(readBack == s)) {
        fail(error, QStringLiteral("The release statement does not read back as written%1")
                        .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why));
        return QByteArray();
    }
    return text;
}

bool write(const QString &path, const ReleaseStatement &statement, const StatementKey &key, QString *error)
{
    const QByteArray text = signedText(statement, key, error);
    // An empty text means signedText failed and set the error; nothing is written then.
    return !text.isEmpty() && ReleaseIo::writeAtomic(path, text, error);
}

} // namespace StatementWriter

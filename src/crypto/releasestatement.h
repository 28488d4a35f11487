#ifndef RELEASESTATEMENT_H
#define RELEASESTATEMENT_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

// The signed release statement "<client type>.release" beside the product ini. It binds
// the release to its client type and version, pins the product ini and every file by
// SHA-256 and may carry an expiry; an Ed25519 signature covers it all. Its text is
// canonical, one field a line, each line ending in "\n":
//
//   corvane-release-statement 1
//   type client_linux_x86
//   version 13
//   product-ini <sha-256>
//   patch-index <sha-256>                  (optional)
//   signed 2024-05-01T12:00:00Z
//   expires 2024-06-01T12:00:00Z           (optional)
//   file <sha-256> <unpacked sha-256 or -> <remote path>    (one per file)
//   signature ed25519 <128 hex digits>
//
// Digests are 64 lower-case hexadecimal digits; times are UTC to the second. A remote
// path is "<section>/<key>" of the product ini, with "%", controls, blanks and bytes
// above 0x7e of its UTF-8 written as "%XX" (upper-case); file lines are sorted by that
// text and unique. The signature covers the exact bytes before the signature line, which
// ends the file. Anything else (other order, other spellings, a missing or repeated field)
// is malformed, so one statement has exactly one text.
class ReleaseStatement
{
public:
    struct FileHashes
    {
        QByteArray sha256;
        // Of the file after unpacking; empty for a file installed as it is downloaded.
        QByteArray unpackedSha256;

        bool operator==(const FileHashes &other) const
        {
            return sha256 == other.sha256 && unpackedSha256 == other.unpackedSha256;
        }
    };

    static constexpr int Format = 1;
    // Larger files are refused before they are read: a statement of 100 000 files is ~20 MB.
    static constexpr qint64 MaxSize = 64 * 1024 * 1024;
    static constexpr int PublicKeySize = 32;
    static constexpr int SignatureSize = 64;

    // The statement's file name for a client type.
    static QString fileName(const QString &clientType);

    // The key of a file: its directory on the mirror and its product ini key.
    static QString remotePath(const QString &section, const QString &key);

    bool isNull() const { return version < 0; }

    // The canonical text up to the signature line; empty when a field cannot be written
    // (no client type, a negative version, a digest that is not 64 lower-case hex digits).
    QByteArray body() const;
    // The last line, for a signature of body().
    static QByteArray signatureLine(const QByteArray &signature);

    // Splits and reads a statement. On success `signedPart` holds the bytes the signature
    // covers and `signature` its 64 raw bytes; on failure `error` says what is wrong.
    static bool parse(const QByteArray &bytes, ReleaseStatement *statement, QByteArray *signedPart,
                      QByteArray *signature, QString *error);
    // True when one of the raw 32-byte Ed25519 public keys verifies the signature.
    static bool verifySignature(const QByteArray &signedPart, const QByteArray &signature,
                                const QList<QByteArray> &publicKeys);
    // A public key file's content ("ed25519-public <64 hex digits>\n") as 32 raw bytes;
    // empty when it is not one.
    static QByteArray publicKeyFromText(const QByteArray &text);

    bool operator==(const ReleaseStatement &other) const;

    QString clientType;
    int version = -1;
    QByteArray productIniSha256;
    QByteArray patchIndexSha256;
    QDateTime signedAt;
    QDateTime expires;
    QMap<QString, FileHashes> files;
};

// The public keys this build accepts statements from: the ones the build was configured
// with, or none, which leaves the updater as it was before statements existed.
QList<QByteArray> builtInStatementKeys();

#endif

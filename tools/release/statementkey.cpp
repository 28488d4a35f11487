/*
 * Handles Ed25519 keys through libsodium: a private key is always derived from a 32-byte seed, and
 * a key is read from or written as a one-line hex text. generate and fromText both end in fromSeed
 * for private keys, and fromFile is fromText with the path added to its error. Each entry point
 * that builds a key first makes sure libsodium is initialised. A public-only key has an empty
 * secret, so sign, privateKeyText and save refuse it.
 */
#include "statementkey.h"

#include "releasekey.h"
#include "releasestatement.h"

#include <QFile>

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace {

// The trailing space belongs to the prefix: fromText strips exactly this many bytes, so the line
// must start with these bytes verbatim.
const QByteArray PrivatePrefix = QByteArrayLiteral("ed25519-private ");

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// sodium_init returns 0 on its first success and 1 when already initialised, so any non-negative
// result means it is usable and repeat calls are harmless.
bool ready(QString *error)
{
    if (sodium_init() >= 0)
        return true;
    return fail(error, QStringLiteral("libsodium could not be initialised"));
}

} // namespace

StatementKey StatementKey::generate(QString *error)
{
    if (!ready(error))
        return StatementKey();
    // crypto_sign_SEEDBYTES is 32; the seed comes from libsodium's system randomness.
    QByteArray seed(crypto_sign_SEEDBYTES, Qt::Uninitialized);
    randombytes_buf(seed.data(), size_t(seed.size()));
    const StatementKey key = fromSeed(seed, error);
    // The seed is wiped once derived; the key keeps it anyway as the first half of its secret.
    sodium_memzero(seed.data(), size_t(seed.size()));
    return key;
}

StatementKey StatementKey::fromSeed(const QByteArray &seed, QString *error)
{
    StatementKey key;
    if (!ready(error))
        return key;
    if (seed.size() != crypto_sign_SEEDBYTES) {
        fail(error, QStringLiteral("A key seed is %1 bytes").arg(crypto_sign_SEEDBYTES));
        return key;
    }
    // Sized before the call because crypto_sign_seed_keypair writes straight into both buffers.
    key.m_public.resize(crypto_sign_PUBLICKEYBYTES);
    key.m_secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(key.m_public.data()),
                             reinterpret_cast<unsigned char *>(key.m_secret.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    return key;
}

StatementKey StatementKey::fromText(const QByteArray &text, QString *error)
{
    StatementKey key;
    if (!ready(error))
        return key;
    // A valid public key line is tried first; such a key keeps m_secret empty, so isPrivate()
    // stays false.
    const QByteArray publicKey = ReleaseStatement::publicKeyFromText(text);
    if (!publicKey.isEmpty()) {
        key.m_public = publicKey;
        return key;
    }
    const QByteArray line = text.trimmed();
    // Taken before the prefix is checked; the condition below rejects any line without the prefix,
    // so a wrong slice is never used.
    const QByteArray hex = line.mid(PrivatePrefix.size());
    const bool hexOnly = std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(uchar(c)); });
    // The hex must be 128 digits, twice the 64-byte secret; an empty tail passes all_of but fails
    // this length check.
    if (!line.startsWith(PrivatePrefix) || hex.size() != 2 * crypto_sign_SECRETKEYBYTES || !hexOnly) {
        fail(error, QStringLiteral("not a release statement key (\"ed25519-public ...\" or \"ed25519-private ...\")"));
        return key;
    }
    // The secret key carries its seed; a key rebuilt from it must carry the same public half.
    const QByteArray secret = QByteArray::fromHex(hex);
    // Rebuilding from the first 32 bytes and comparing all 64 catches a line whose trailing public
    // half was edited: the rebuilt secret would differ in its last 32 bytes.
    key = fromSeed(secret.left(crypto_sign_SEEDBYTES), error);
    // A null key means fromSeed failed and already set the error, so only a successful rebuild is
    // compared.
    if (!key.isNull() && key.m_secret != secret) {
        fail(error, QStringLiteral("the private key's public half does not belong to it"));
        return StatementKey();
    }
    return key;
}

StatementKey StatementKey::fromFile(const QString &path, QString *error)
{
    QByteArray text;
    if (!ReleaseIo::readAll(path, &text, error))
        return StatementKey();
    QString why;
    // Collected locally so the caller's error gets the path in front of it.
    StatementKey key = fromText(text, &why);
    if (key.isNull())
        fail(error, QStringLiteral("%1: %2").arg(path, why));
    return key;
}

QByteArray StatementKey::publicKeyText() const
{
    return QByteArrayLiteral("ed25519-public ") + m_public.toHex() + '\n';
}

QByteArray StatementKey::privateKeyText() const
{
    if (!isPrivate())
        return QByteArray();
    return PrivatePrefix + m_secret.toHex() + '\n';
}

QByteArray StatementKey::sign(const QByteArray &data) const
{
    if (!isPrivate())
        return QByteArray();
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    // The signature length output is not needed: a detached Ed25519 signature is always
    // crypto_sign_BYTES long.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(data.constData()), quint64(data.size()),
                         reinterpret_cast<const unsigned char *>(m_secret.constData()));
    return signature;
}

bool StatementKey::save(const QString &privatePath, const QString &publicPath, QString *error) const
{
    if (!isPrivate())
        return fail(error, QStringLiteral("Only a private key can be saved as a key pair"));
    // Created owner-only before the secret goes in.
    QFile file(privatePath);
    // The permissions are narrowed after open and before any write, so the secret never sits in a
    // file others can read; an existing file is truncated and narrowed the same way.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(privateKeyText()) != privateKeyText().size() || !file.flush())
        return fail(error, QStringLiteral("Cannot write %1: %2").arg(privatePath, file.errorString()));
    file.close();
    // The public file is written only after the private one succeeded.
    return ReleaseIo::writeAtomic(publicPath, publicKeyText(), error);
}

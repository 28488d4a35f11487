#ifndef STATEMENTKEY_H
#define STATEMENTKEY_H

#include <QByteArray>
#include <QString>

// An Ed25519 key of the publishing side for release statements, public or private.
// Key files are one text line: "ed25519-public <64 hex digits>" or
// "ed25519-private <128 hex digits>" (libsodium's secret key: seed, then public key).
// The updater is built with public key files of this form.
class StatementKey
{
public:
    // A new private key.
    static StatementKey generate(QString *error = nullptr);
    // The private key derived from 32 bytes (tests use fixed seeds).
    static StatementKey fromSeed(const QByteArray &seed, QString *error = nullptr);
    // A public or private key file.
    static StatementKey fromFile(const QString &path, QString *error = nullptr);
    static StatementKey fromText(const QByteArray &text, QString *error = nullptr);

    bool isNull() const { return m_public.isEmpty(); }
    bool isPrivate() const { return !m_secret.isEmpty(); }

    // The 32 raw bytes the updater verifies with.
    QByteArray publicKey() const { return m_public; }
    QByteArray publicKeyText() const;
    // Empty for a public key.
    QByteArray privateKeyText() const;

    // The 64-byte detached signature; empty without a private key.
    QByteArray sign(const QByteArray &data) const;

    // Writes both files; the private one readable by its owner only.
    bool save(const QString &privatePath, const QString &publicPath, QString *error = nullptr) const;

private:
    QByteArray m_public;
    QByteArray m_secret;
};

#endif

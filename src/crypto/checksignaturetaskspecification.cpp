/*
 * Checks one downloaded file in one of two ways: against expected MD5 and optional SHA-256 hex
 * digests, or, when no MD5 is given, against an RSA signature in the file named with ".sig"
 * appended, using the key built into the program. CheckSignatureTaskSpecification holds the file
 * name, the expected digests and any digests already computed while the file was written. Each run
 * gets a fresh CheckSigFunc from createFunction. The result comes back through runDone, which
 * reports checkDone and then finishes or cancels the task.
 */
#include "checksignaturetaskspecification.h"

#include "digest.h"
#include "publickey.h"
#include "tomcryptutil.h"

#include <QFile>

#include <utility>

namespace {

// Frees the key record however verification ends.
class KeyRecord
{
public:
    KeyRecord() = default;
    ~KeyRecord()
    {
        if (m_loaded)
            rsa_free(&m_key);
    }
    KeyRecord(const KeyRecord &) = delete;
    KeyRecord &operator=(const KeyRecord &) = delete;

    void load(unsigned char const *in, unsigned long len)
    {
        load_key(&m_key, in, len);
        // Set only after load_key returns, so a load that throws leaves the destructor nothing to
        // free.
        m_loaded = true;
    }
    Rsa_key *get() { return &m_key; }

private:
    Rsa_key m_key{};
    bool m_loaded = false;
};

} // namespace

CheckSigFunc::CheckSigFunc(QString const &fileName, QString const &md5, QString const &sha256)
    : m_fileName(fileName)
    , m_md5(md5)
    , m_sha256(sha256)
{
}

bool CheckSigFunc::run()
{
    // An empty expected MD5 is what selects the signature path; any MD5 text selects the digest
    // comparison.
    return m_md5.isEmpty() ? checkRSA() : checkMD5();
}

void CheckSigFunc::setComputedDigests(const QByteArray &md5, const QByteArray &sha256)
{
    m_computedMd5 = md5;
    m_computedSha256 = sha256;
}

bool CheckSigFunc::checkMD5()
{
    // The writer hashed every byte it wrote: reading the file back would only repeat that.
    if (!m_computedMd5.isEmpty() && (m_sha256.isEmpty() || !m_computedSha256.isEmpty()))
        return digestsMatch(m_computedMd5, m_computedSha256);
    // Hashed while streaming: game files of several GiB must not be loaded whole.
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(m_fileName));
        return false;
    }
    // The size is taken once. A file that shrinks while being read leaves done short of it and
    // fails the check.
    const qint64 size = file.size();
    Digest hash(Digest::Md5);
    Digest sha256(Digest::Sha256);
    const bool withSha256 = !m_sha256.isEmpty();
    QByteArray buffer(int(MD5ChunkSize), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(buffer.data(), qMin(MD5ChunkSize, size - done));
        // A read error or an early end stops the loop; the done != size test below turns that into
        // a failure.
        if (n <= 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        if (withSha256)
            sha256.addData(QByteArrayView(buffer.constData(), n));
        done += n;
    }
    if (done != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(m_fileName));
        return false;
    }
    m_fileMd5 = hash.result();
    // Without an expected SHA-256, an empty array is passed, and digestsMatch never looks at it.
    return digestsMatch(m_fileMd5, withSha256 ? sha256.result() : QByteArray());
}

bool CheckSigFunc::digestsMatch(const QByteArray &md5, const QByteArray &sha256)
{
    // toHex yields lowercase digits, so the case-insensitive compare also accepts expected text
    // such as "AB" for the byte 0xAB.
    const QString digits = QString::fromLatin1(md5.toHex());
    if (digits.compare(m_md5, Qt::CaseInsensitive) != 0)
        return false;
    // No expected SHA-256: the MD5 match alone decides.
    if (m_sha256.isEmpty())
        return true;
    // MD5 collisions are cheap to make; the statement's digest is what decides.
    const QString shaDigits = QString::fromLatin1(sha256.toHex());
    if (shaDigits.compare(m_sha256, Qt::CaseInsensitive) == 0)
        return true;
    emit message(QStringLiteral("SHA-256 sum of %1 does not match the release statement").arg(m_fileName));
    return false;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray content;
    QByteArray signature;
    // Unlike checkMD5, both files are loaded whole. The signature is not read when the content
    // could not be.
    if (!readFile(m_fileName, content) || !readFile(m_fileName + QStringLiteral(".sig"), signature))
        return false;
    try {
        KeyRecord key;
        key.load(PUBLIC_KEY, sizeof PUBLIC_KEY);
        return verify_msg(key.get(), reinterpret_cast<unsigned char const *>(content.constData()),
                          content.size(), reinterpret_cast<unsigned char *>(signature.data()),
                          signature.size());
    } catch (crypt_exception const &) {
        // A damaged or foreign signature is simply a failed check.
        return false;
    }
}

bool CheckSigFunc::readFile(QString fileName, QByteArray &data)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(fileName));
        return false;
    }
    const qint64 size = file.size();
    // The buffer is sized to the file up front; the loop then handles reads that return fewer
    // bytes than asked.
    data.resize(size);
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(data.data() + done, size - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(fileName));
        return false;
    }
    file.close();
    return true;
}

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(QString fileName, QString md5,
                                                                 bool cancelOnFailure, QObject *parent,
                                                                 double weight, QString sha256)
    : ASyncTaskSpecification(parent, weight)
    , m_fileName(std::move(fileName))
    , m_md5(std::move(md5))
    , m_sha256(std::move(sha256))
    , m_cancelOnFailure(cancelOnFailure)
{
}

// Passed to every function this task creates. checkMD5 uses them only when the MD5 is set, and the
// SHA-256 as well when one is expected.
void CheckSignatureTaskSpecification::setComputedDigests(const QByteArray &md5, const QByteArray &sha256)
{
    m_computedMd5 = md5;
    m_computedSha256 = sha256;
}

ASyncFunc *CheckSignatureTaskSpecification::createFunction()
{
    auto *function = new CheckSigFunc(m_fileName, m_md5, m_sha256);
    function->setComputedDigests(m_computedMd5, m_computedSha256);
    return function;
}

void CheckSignatureTaskSpecification::runDone(bool pass)
{
    // A result that arrives after the task has left the running state is dropped.
    if (m_state != TaskRunning)
        return;
    if (pass) {
        emit checkDone(true, this);
    } else {
        emit message(QStringLiteral("Signature check failed for %1").arg(m_fileName));
        emit checkDone(false, this);
    }
    // The parent's slot may have reset this task; then there is nothing left to end.
    if (m_state != TaskRunning)
        return;
    // A failure cancels the task only with cancelOnFailure. Otherwise the task finishes normally,
    // and the failure shows only in checkDone(false) and the message.
    if (pass || !m_cancelOnFailure)
        finish();
    else
        errorCancel();
}

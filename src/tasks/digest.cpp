/*
 * Wraps one OpenSSL digest context for MD5 or SHA-256. The constructor allocates it and reset()
 * starts it; addData feeds bytes, and result() finishes a copy so that hashing can go on. Any
 * allocation or library failure aborts the process instead of returning a wrong digest.
 */
#include "digest.h"

#include <QIODevice>

#include <openssl/evp.h>

#include <cstdlib>

namespace {

const EVP_MD *method(Digest::Algorithm algorithm)
{
    // Any value other than Md5 selects SHA-256.
    return algorithm == Digest::Md5 ? EVP_md5() : EVP_sha256();
}

// The library fails these only when it cannot allocate; a wrong digest must never follow.
void require(int ok)
{
    if (ok != 1)
        std::abort();
}

} // namespace

Digest::Digest(Algorithm algorithm)
    : m_context(EVP_MD_CTX_new())
    , m_algorithm(algorithm)
{
    if (!m_context)
        std::abort();
    reset();
}

Digest::~Digest()
{
    EVP_MD_CTX_free(m_context);
}

void Digest::addData(QByteArrayView data)
{
    // Empty data is skipped without a library call.
    if (!data.isEmpty())
        require(EVP_DigestUpdate(m_context, data.data(), size_t(data.size())));
}

// Reads 256 KiB at a time until a read returns nothing. Success then depends on atEnd(), so a
// device that returns nothing without being at its end counts as a failure.
bool Digest::addData(QIODevice *device)
{
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device->read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            return device->atEnd();
        addData(QByteArrayView(buffer.constData(), qsizetype(n)));
    }
}

QByteArray Digest::result() const
{
    // Finishes a copy, so that more data may follow.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    if (!copy)
        std::abort();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_MD_CTX_copy_ex(copy, m_context));
    require(EVP_DigestFinal_ex(copy, out, &length));
    EVP_MD_CTX_free(copy);
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

void Digest::reset()
{
    // Restarts with the same algorithm, dropping everything added so far.
    require(EVP_DigestInit_ex(m_context, method(m_algorithm), nullptr));
}

QByteArray Digest::hash(QByteArrayView data, Algorithm algorithm)
{
    Digest digest(algorithm);
    digest.addData(data);
    return digest.result();
}

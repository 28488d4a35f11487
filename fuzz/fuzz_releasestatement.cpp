// The release statement reader: any bytes are read or refused without harm, and whatever
// is read has exactly one text, so the signed bytes are what the reader understood.
#include "fuzzsupport.h"

#include "releasestatement.h"

#include <sodium.h>

namespace {

unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

QByteArray sign(const QByteArray &body)
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(body.constData()), quint64(body.size()), secretKey);
    return signature;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::initialize();
    if (sodium_init() < 0)
        fuzz::fail("sodium_init");
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(publicKey, secretKey, seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const QList<QByteArray> keys{QByteArray(reinterpret_cast<const char *>(publicKey), sizeof publicKey)};

    ReleaseStatement statement;
    QByteArray signedPart;
    QByteArray signature;
    QString error;
    if (!ReleaseStatement::parse(input, &statement, &signedPart, &signature, &error)) {
        FUZZ_CHECK(!error.isEmpty(), QString());
        return 0;
    }
    FUZZ_CHECK(!statement.isNull(), QString());
    FUZZ_CHECK(signature.size() == ReleaseStatement::SignatureSize, QString::number(signature.size()));
    FUZZ_CHECK(input == signedPart + ReleaseStatement::signatureLine(signature), QString());
    // Whatever was signed has no other spelling.
    const QByteArray body = statement.body();
    FUZZ_CHECK(body == signedPart, QString::fromUtf8(body));

    // The input's own signature is checked without harm; a real one verifies and survives
    // no change of the statement.
    (void)ReleaseStatement::verifySignature(signedPart, signature, keys);
    const QByteArray good = sign(body);
    FUZZ_CHECK(ReleaseStatement::verifySignature(body, good, keys), QString());
    QByteArray changed = body;
    changed[int(size) % changed.size()] ^= 1;
    FUZZ_CHECK(!ReleaseStatement::verifySignature(changed, good, keys), QString());

    ReleaseStatement again;
    FUZZ_CHECK(ReleaseStatement::parse(body + ReleaseStatement::signatureLine(good), &again, nullptr, nullptr, &error),
               error);
    FUZZ_CHECK(again == statement, QString());
    return 0;
}

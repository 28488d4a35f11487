#ifndef DIGEST_H
#define DIGEST_H

#include <QByteArray>
#include <QByteArrayView>

class QIODevice;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// An incremental MD5 or SHA-256 of file contents, through the system's crypto library:
// its hand-tuned code (and the processor's SHA instructions where there are some) takes
// a fraction of the time of a portable implementation, and every byte the updater
// fetches, checks or installs passes through one of these.
class Digest
{
public:
    enum Algorithm { Md5, Sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void addData(QByteArrayView data);
    // Reads the device to its end; false when a read fails.
    bool addData(QIODevice *device);
    // The digest of everything added since construction or the last reset(), raw bytes;
    // more data may be added after it.
    QByteArray result() const;
    void reset();

    // The digest of one piece of data.
    static QByteArray hash(QByteArrayView data, Algorithm algorithm);

private:
    EVP_MD_CTX *m_context;
    Algorithm m_algorithm;
};

#endif

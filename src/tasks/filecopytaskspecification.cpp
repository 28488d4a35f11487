#include "filecopytaskspecification.h"

#include "digest.h"
#include "nofollowfileops.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int out, const char *buffer, ssize_t count)
{
    for (ssize_t written = 0; written < count;) {
        const ssize_t n = ::write(out, buffer + written, size_t(count - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// Copies what is left of in to out: in the kernel where it can, else through a buffer.
bool copyContent(int in, int out)
{
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            const ssize_t sent = ::sendfile(out, in, nullptr, 1 << 30);
            if (sent > 0)
                continue;
            if (sent == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno != EINVAL && errno != ENOSYS)
                return false;
            kernelCopy = false;
        }
        char buffer[65536];
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count == 0)
            return true;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(out, buffer, count))
            return false;
    }
}

// Copies what is left of in to out through a buffer, hashing every byte written (into sha256
// too when given).
bool copyHashed(int in, int out, Digest &hash, Digest *sha256)
{
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count == 0)
            return true;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        hash.addData(QByteArrayView(buffer, count));
        if (sha256)
            sha256->addData(QByteArrayView(buffer, count));
        if (!writeAll(out, buffer, count))
            return false;
    }
}

} // namespace

FileCopyFunc::FileCopyFunc(const QString &source, const QString &destination, const QString &expectedMd5,
                           bool verify, const QString &expectedSha256, const FileStamp &hashedStamp)
    : SlowFileOpFunc(source, destination)
    , m_expectedMd5(expectedMd5)
    , m_expectedSha256(expectedSha256)
    , m_verify(verify)
    , m_hashedStamp(hashedStamp)
{
}

bool FileCopyFunc::moveIfUnchanged()
{
    if (!m_hashedStamp.isValid() || FileStamp::of(m_source) != m_hashedStamp)
        return false;
    // Refuses an existing destination as the copy does; another file system is copied.
    return NoFollowFileOps::renameNoReplace(m_source, m_destination);
}

bool FileCopyFunc::run()
{
    if (moveIfUnchanged()) {
        emit moved();
        return true;
    }
    // What QFile::copy does (refuse an existing destination, give the copy the source's
    // permissions, leave nothing behind on failure), without the sync to disk that Qt 6 adds
    // to every copy: that made installing thousands of files several times slower. Unlike it,
    // neither end is opened through a link: O_EXCL refuses one at the destination.
    const int in = ::open(QFile::encodeName(m_source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat status;
    if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(in);
        return false;
    }
    const QByteArray destination = QFile::encodeName(m_destination);
    const int out = ::open(destination.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           NoFollowFileOps::FileMode);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool copied;
    if (m_verify) {
        Digest hash(Digest::Md5);
        Digest sha256(Digest::Sha256);
        const bool withSha256 = !m_expectedSha256.isEmpty();
        copied = copyHashed(in, out, hash, withSha256 ? &sha256 : nullptr);
        if (copied && QString::fromLatin1(hash.result().toHex()).compare(m_expectedMd5, Qt::CaseInsensitive) != 0) {
            emit message(QStringLiteral("Signature check failed for %1").arg(m_source));
            copied = false;
        } else if (copied && withSha256
                   && QString::fromLatin1(sha256.result().toHex()).compare(m_expectedSha256, Qt::CaseInsensitive) != 0) {
            emit message(QStringLiteral("SHA-256 sum of %1 does not match the release statement").arg(m_source));
            copied = false;
        }
    } else {
        copied = copyContent(in, out);
    }
    // A file system without modes (some FUSE mounts) refuses this; the copy is good all the
    // same, as with Qt's own copy.
    if (copied && ::fchmod(out, status.st_mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH)) != 0)
        emit message(QStringLiteral("Could not set the permissions of %1").arg(m_destination));
    ::close(in);
    if (::close(out) != 0)
        copied = false;
    if (!copied)
        ::unlink(destination.constData());
    return copied;
}

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollbackList,
                                                     const QString &source,
                                                     const QString &destination,
                                                     QObject *parent, double share)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(source, destination),
                              rollbackList, source, destination, parent, share)
{
}

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &source,
                                                     const QString &destination, const QString &expectedMd5,
                                                     QObject *parent, double share, const QString &expectedSha256)
    : FileCopyTaskSpecification(rollbackList, source, destination, parent, share)
{
    m_expectedMd5 = expectedMd5;
    m_expectedSha256 = expectedSha256;
    m_verify = true;
}

ASyncFunc *FileCopyTaskSpecification::createFunction()
{
    m_moved = false;
    auto *func = new FileCopyFunc(m_source, m_destination, m_expectedMd5, m_verify, m_expectedSha256,
                                  m_verify ? m_hashedStamp : FileStamp());
    connect(func, &FileCopyFunc::moved, this, [this] { m_moved = true; }, Qt::QueuedConnection);
    return func;
}

RollbackData FileCopyTaskSpecification::journalRecord() const
{
    // Undone by moving the file back, so that the working directory has it again.
    if (m_moved)
        return RollbackData(RollbackData::Rename, m_source, m_destination);
    return SlowFileOpSpecification::journalRecord();
}

#include "fileunziptaskspecification.h"

#include "nofollowfileops.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

FileUnzipFunc::FileUnzipFunc(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, destination)
{
}

bool FileUnzipFunc::run()
{
    return unzipFile(m_destination, m_source);
}

bool FileUnzipFunc::unzipFile(const QString &outputFile, const QString &gzipFile)
{
    // The source is opened first so that a missing or unreadable gzip file never touches
    // whatever sits at the destination. Neither end is opened through a link, and the output
    // must be new (O_EXCL): the only caller removes a stale staged copy first.
    const int inFd = ::open(QFile::encodeName(gzipFile).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (inFd < 0)
        return false;
    struct stat status;
    gzFile in = ::fstat(inFd, &status) == 0 && S_ISREG(status.st_mode) ? gzdopen(inFd, "rb") : nullptr;
    if (!in) {
        ::close(inFd);
        return false;
    }

    const QByteArray outputName = QFile::encodeName(outputFile);
    const int outFd = ::open(outputName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             NoFollowFileOps::FileMode);
    if (outFd < 0) {
        gzclose(in);
        return false;
    }
    QFile out;
    if (!out.open(outFd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(outFd);
        ::unlink(outputName.constData());
        gzclose(in);
        return false;
    }

    gzrewind(in);
    char buffer[16384];
    for (;;) {
        const int count = gzread(in, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0 || out.write(buffer, count) != count) {
            gzclose(in);
            out.close();
            ::unlink(outputName.constData());
            return false;
        }
    }

    // gzread ends a gzip stream cut short with 0 like a proper end; only the
    // close tells the two apart (Z_BUF_ERROR), so check it before reporting
    // success. A failed flush of the output counts as well.
    const int closed = gzclose(in);
    const bool flushed = out.flush();
    out.close();
    if (closed != Z_OK || !flushed || out.error() != QFileDevice::NoError) {
        ::unlink(outputName.constData());
        return false;
    }
    return true;
}

FileUnzipTaskSpecification::FileUnzipTaskSpecification(RollbackDataList *rollbackList,
                                                       const QString &source,
                                                       const QString &destination,
                                                       QObject *parent, double share)
    : SlowFileOpSpecification(
          QStringLiteral("Could not unzip '%1' to '%2'").arg(source, destination), rollbackList,
          source, destination, parent, share)
{
}

ASyncFunc *FileUnzipTaskSpecification::createFunction()
{
    return new FileUnzipFunc(m_source, m_destination);
}

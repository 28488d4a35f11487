#include "logfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray fileName(int generation)
{
    QByteArray name("update.log");
    if (generation > 0)
        name += '.' + QByteArray::number(generation);
    return name;
}

// Creates what is missing of path, each new directory private to the user. Existing
// ancestors, links among them included, are the user's own choice and are kept.
bool makePrivatePath(const QString &path)
{
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString &part : parts) {
        prefix += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(prefix).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

QByteArray timestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    // An explicit offset: a log read later, or elsewhere, still says when.
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toUtf8();
}

} // namespace

QString LogFile::defaultDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value is invalid and to be ignored.
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/corvane-update");
}

LogFile::LogFile(const QString &directory)
    : m_directory(QDir::cleanPath(directory))
    , m_directoryFd(-1)
    , m_fd(-1)
    , m_failed(false)
{
}

LogFile::~LogFile()
{
    closeAll();
}

QString LogFile::filePath() const
{
    return m_directory + QStringLiteral("/update.log");
}

void LogFile::closeAll()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_directoryFd >= 0)
        ::close(m_directoryFd);
    m_fd = m_directoryFd = -1;
}

void LogFile::giveUp(const QString &what, int error)
{
    qWarning("Cannot write the log %s: %s: %s", qPrintable(filePath()), qPrintable(what), std::strerror(error));
    m_failed = true;
    closeAll();
}

bool LogFile::open()
{
    if (m_fd >= 0)
        return true;
    if (m_failed)
        return false;
    if (!QDir::isAbsolutePath(m_directory)) {
        giveUp(QStringLiteral("not an absolute path"), EINVAL);
        return false;
    }
    if (!makePrivatePath(m_directory)) {
        giveUp(QStringLiteral("cannot create the directory"), errno);
        return false;
    }
    // The directory is held open from here on, so every name below is looked up in
    // the directory checked now, whatever is renamed or linked along the path later.
    m_directoryFd = ::open(QFile::encodeName(m_directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_directoryFd < 0) {
        giveUp(QStringLiteral("cannot open the directory"), errno);
        return false;
    }
    struct stat info;
    if (::fstat(m_directoryFd, &info) != 0) {
        giveUp(QStringLiteral("cannot examine the directory"), errno);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        giveUp(QStringLiteral("the directory belongs to another user"), EPERM);
        return false;
    }
    // Ours, but made by hand with a looser mode: the log is nobody else's business.
    if ((info.st_mode & 077) != 0 && ::fchmod(m_directoryFd, 0700) != 0) {
        giveUp(QStringLiteral("cannot make the directory private"), errno);
        return false;
    }
    if (!openFile())
        return false;
    // Tells one start from the next, and two copies writing at once apart.
    const QString command =
        QCoreApplication::instance() ? QCoreApplication::arguments().join(QLatin1Char(' ')) : QString();
    append(QStringLiteral("--- %1 (process %2)").arg(command).arg(::getpid()));
    return m_fd >= 0;
}

bool LogFile::openFile()
{
    // No following of a link at the name, and no blocking on a pipe someone left there.
    m_fd = ::openat(m_directoryFd, fileName(0).constData(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        giveUp(QStringLiteral("cannot open the file"), errno);
        return false;
    }
    struct stat info;
    if (::fstat(m_fd, &info) != 0) {
        giveUp(QStringLiteral("cannot examine the file"), errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        giveUp(QStringLiteral("not a plain file"), EINVAL);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        giveUp(QStringLiteral("the file belongs to another user"), EPERM);
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(m_fd, 0600) != 0) {
        giveUp(QStringLiteral("cannot make the file private"), errno);
        return false;
    }
    return true;
}

void LogFile::rotate()
{
    // Another copy of the updater of this user may have rotated first; then the
    // name holds a fresh file already and ours is the older one.
    struct stat ours, named;
    const bool stillOurs = ::fstat(m_fd, &ours) == 0
                           && ::fstatat(m_directoryFd, fileName(0).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
                           && ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
    if (stillOurs) {
        // renameat moves a link itself, never what it points to; the oldest file is replaced.
        for (int generation = KeptFiles - 1; generation > 0; --generation) {
            if (::renameat(m_directoryFd, fileName(generation - 1).constData(), m_directoryFd,
                           fileName(generation).constData())
                    != 0
                && errno != ENOENT) {
                giveUp(QStringLiteral("cannot rotate the files"), errno);
                return;
            }
        }
    }
    ::close(m_fd);
    m_fd = -1;
    openFile();
}

void LogFile::append(const QString &text)
{
    if (!open())
        return;
    const QByteArray stamp = timestamp();
    QByteArray lines;
    for (const QString &line : text.split(QLatin1Char('\n')))
        lines += stamp + ' ' + line.toUtf8() + '\n';

    struct stat info;
    if (::fstat(m_fd, &info) == 0 && info.st_size > 0 && info.st_size + lines.size() > RotateSize) {
        rotate();
        if (m_fd < 0)
            return;
    }
    // One write per call: O_APPEND keeps the lines of two processes apart.
    const char *data = lines.constData();
    qsizetype left = lines.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            giveUp(QStringLiteral("cannot write"), written < 0 ? errno : ENOSPC);
            return;
        }
        data += written;
        left -= written;
    }
}

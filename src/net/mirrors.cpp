/*
 * Keeps the download mirrors of one update run. initDefault reads the names of the "mirrors" array
 * and skips repeats, then setDefaults fills each record's versioned url and retry limit from the
 * section of that name. initAlpha instead loads one mirror from update.ini. getRandomMirror draws
 * a mirror weighted by its free slots and counts it as used; releaseMirror, addMirrorError and
 * removeMirror find it again by name. A mirror whose errors exceed its retries is removed, and an
 * empty pool makes getRandomMirror return 1.
 */
#include "mirrors.h"

#include "inisettings.h"

#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <utility>

Mirrors::Mirrors(QObject *parent)
    : QObject(parent)
    , m_noMirrorsReported(false)
    , m_random(1u)
{
}

void Mirrors::seedRandom(quint32 seed)
{
    m_random.seed(seed);
}

QString Mirrors::versionedUrl(QString address, int version)
{
    if (!address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    return address + QString::number(version);
}

QStringList Mirrors::readMirrorNames(QSettings &settings)
{
    const int size = settings.beginReadArray(QStringLiteral("mirrors"));
    // Entries missing from the file read as blank and are skipped, so only those
    // present are visited, in entry order: a huge "size" must not stall the caller.
    QList<int> present;
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        bool ok = false;
        const int number = group.toInt(&ok);
        // Keeps numbers in 1..size written plainly: "02" or "+2" fails the round trip through
        // QString::number, so setArrayIndex would never reach it.
        if (ok && number >= 1 && number <= size && group == QString::number(number))
            present.append(number - 1);
    }
    // childGroups need not give numeric order (for instance "10" before "2"), so the indices are
    // sorted into entry order.
    std::sort(present.begin(), present.end());
    QStringList names;
    for (int i : std::as_const(present)) {
        settings.setArrayIndex(i);
        const QString name = settings.value(QStringLiteral("mirror")).toString().trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    settings.endArray();
    return names;
}

bool Mirrors::initDefault(const QString &fileName, int version)
{
    IniSettings settings(fileName);
    const QStringList names = readMirrorNames(settings);
    for (const QString &name : names) {
        // Operations by name act on the first record of a name: a second record would
        // never be released or removed, and transfers would wait for it for ever.
        if (getMirrorIndex(name) >= 0) {
            emit message(tr("Mirror %1 is listed more than once, ignoring the repetition").arg(name));
            continue;
        }
        FTPSiteAccessData record;
        record.name = name;
        m_mirrors.append(record);
    }
    // Runs after all names are in, so each kept record gets its url and retries; a name without a
    // section gets url "/7" for version 7 and 2 retries.
    setDefaults(settings, version);
    return true;
}

void Mirrors::copyFrom(const Mirrors &other)
{
    m_mirrors = other.m_mirrors;
    for (FTPSiteAccessData &record : m_mirrors) {
        // The copy starts with every mirror idle and unblamed; maxUseCount and retries are kept.
        record.errorCount = 0;
        record.useCount = 0;
    }
    m_noMirrorsReported = false;
}

void Mirrors::setDefaults(QSettings &settings, int version)
{
    for (FTPSiteAccessData &record : m_mirrors) {
        settings.beginGroup(record.name);
        record.url = versionedUrl(settings.value(QStringLiteral("url")).toString(), version);
        bool ok = false;
        // Non-numbers, 0 and values from 2147483648 up (negative once cast to qint32) fall back to
        // 2.
        quint32 retries = settings.value(QStringLiteral("retries"), 2).toUInt(&ok);
        if (!ok || qint32(retries) < 1)
            retries = 2;
        record.retries = retries;
        settings.endGroup();
    }
}

bool Mirrors::initAlpha(const QString &fileName, int version)
{
    IniSettings settings(fileName);
    const QString alpha = settings.value(QStringLiteral("Channel/alpha")).toString();
    if (alpha.isEmpty()) {
        emit fatalError(QStringLiteral("Alpha parameter in channel section in update ini file not found"));
        return false;
    }
    FTPSiteAccessData record;
    record.name = QStringLiteral("Alpha Channel");
    record.url = versionedUrl(alpha, version);
    record.retries = 4;
    m_mirrors.append(record);
    return true;
}

int Mirrors::getRandomMirror(FTPSiteAccessData &out)
{
    if (m_mirrors.isEmpty()) {
        if (!m_noMirrorsReported) {
            emit message(tr("There are no (more) known working mirrors available"));
            m_noMirrorsReported = true;
        }
        return 1;
    }
    int maxUse = 0;
    int inUse = 0;
    calcUseStats(maxUse, inUse);
    // Also covers slots summing to 0 or less, which bounded() could not take as a bound.
    if (inUse >= maxUse)
        return 2;

    // Weighted by free slots: with free counts 1, 0, 2 (sum 3), r = 0 picks the first, and r = 1
    // or 2 passes the busy second and picks the third.
    int r = int(m_random.bounded(quint32(maxUse - inUse)));
    for (FTPSiteAccessData &record : m_mirrors) {
        r -= record.maxUseCount - record.useCount;
        if (r < 0) {
            ++record.useCount;
            out = record;
            return 0;
        }
    }
    return 1;
}

void Mirrors::releaseMirror(const QString &name)
{
    const int index = getMirrorIndex(name);
    if (index >= 0)
        --m_mirrors[index].useCount;
}

void Mirrors::addMirrorError(const QString &name)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return;
    FTPSiteAccessData &record = m_mirrors[index];
    ++record.errorCount;
    // With retries 2 the first two errors are tolerated, and the third removes the mirror.
    if (qint32(record.errorCount) <= qint32(record.retries))
        return;
    emit message(tr("Mirror %1 failed too many times, removing").arg(name));
    m_mirrors.remove(index);
}

void Mirrors::removeMirror(const QString &name)
{
    const int index = getMirrorIndex(name);
    if (index >= 0)
        m_mirrors.remove(index);
}

int Mirrors::getMirrorIndex(const QString &name) const
{
    for (int i = 0; i < m_mirrors.size(); ++i) {
        if (m_mirrors.at(i).name == name)
            return i;
    }
    return -1;
}

void Mirrors::calcUseStats(int &maxUse, int &inUse) const
{
    maxUse = 0;
    inUse = 0;
    for (const FTPSiteAccessData &record : m_mirrors) {
        // maxUse is the total of slots and inUse the taken ones; getRandomMirror draws from their
        // difference.
        maxUse += record.maxUseCount;
        inUse += record.useCount;
    }
}

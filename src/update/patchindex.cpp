/*
 * Reads, writes and looks up the patch index. Each value is a run of four-field groups joined by
 * "::". read() files every well-formed group under its entry's "section/key" in m_entries, and
 * find(), bases() and patchCount() look them up there. Sums are lowered when parsed and when
 * looked up, so letter case never decides whether a base matches.
 */
#include "patchindex.h"

#include "inisettings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSettings>

namespace {

bool isMd5(const QString &text)
{
    // The anchors demand exactly 32 hexadecimal digits in either case, so longer or shorter text
    // fails.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
    return hex.match(text).hasMatch();
}

bool isPlainRelativePath(const QString &path)
{
    // Rejects absolute paths and backslashes, and below rejects any empty, "." or ".." part:
    // "a//b", "./x" and "../x" fail, while "patches/ab_cd.patch" passes.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

QString PatchIndex::fileName(const QString &clientType)
{
    return clientType + QStringLiteral(".patches.ini");
}

QString PatchIndex::patchPath(const QString &baseMd5, const QString &targetMd5)
{
    return QStringLiteral("patches/%1_%2.patch").arg(baseMd5.toLower(), targetMd5.toLower());
}

QString PatchIndex::formatValue(const QList<Patch> &patches)
{
    QStringList fields;
    for (const Patch &p : patches)
        fields << p.baseMd5 << p.path << p.md5 << QString::number(p.size);
    return fields.join(QStringLiteral("::"));
}

QList<PatchIndex::Patch> PatchIndex::parseValue(const QString &value)
{
    QList<Patch> patches;
    const QStringList fields = value.split(QStringLiteral("::"));
    // Only whole groups of four are taken: with 6 fields, i=0 gives one group, and at i=4 the test
    // 7 < 6 fails, so the last two fields are dropped.
    for (int i = 0; i + 3 < fields.size(); i += 4) {
        Patch p;
        p.baseMd5 = fields.at(i).toLower();
        p.path = fields.at(i + 1);
        p.md5 = fields.at(i + 2).toLower();
        bool ok = false;
        // A field that is not a number leaves ok false, and the group is skipped.
        p.size = fields.at(i + 3).toULongLong(&ok);
        if (ok && isMd5(p.baseMd5) && isMd5(p.md5) && isPlainRelativePath(p.path))
            patches.append(p);
    }
    return patches;
}

bool PatchIndex::read(const QString &path)
{
    // Cleared first, so a missing or unreadable file leaves an empty index rather than an earlier
    // one.
    m_entries.clear();
    if (!QFile::exists(path))
        return false;
    IniSettings settings(path);
    if (settings.status() != QSettings::NoError)
        return false;
    // Only keys inside a section are visited, since the loop walks childGroups().
    const QStringList sections = settings.childGroups();
    for (const QString &section : sections) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys) {
            const QList<Patch> patches = parseValue(settings.value(key).toString());
            // An entry whose groups were all malformed is not stored, so isEmpty() and
            // patchCount() count only usable patches.
            if (!patches.isEmpty())
                m_entries.insert(section + QLatin1Char('/') + key, patches);
        }
        settings.endGroup();
    }
    return true;
}

const PatchIndex::Patch *PatchIndex::find(const QString &section, const QString &key, const QString &baseMd5) const
{
    const auto found = m_entries.constFind(section + QLatin1Char('/') + key);
    if (found == m_entries.constEnd())
        return nullptr;
    const QString base = baseMd5.toLower();
    // When two groups share a base, the first one listed is returned.
    for (const Patch &p : *found) {
        if (p.baseMd5 == base)
            return &p;
    }
    return nullptr;
}

QStringList PatchIndex::bases(const QString &section, const QString &key) const
{
    QStringList list;
    const auto found = m_entries.constFind(section + QLatin1Char('/') + key);
    if (found != m_entries.constEnd()) {
        for (const Patch &p : *found)
            list << p.baseMd5;
    }
    return list;
}

int PatchIndex::patchCount() const
{
    int count = 0;
    for (const QList<Patch> &list : m_entries)
        count += list.size();
    return count;
}

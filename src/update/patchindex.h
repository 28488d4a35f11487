#ifndef PATCHINDEX_H
#define PATCHINDEX_H

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The signed list of binary patches a release offers beside its product ini:
// "<client type>.patches.ini" (and ".sig") in the version directory. Updaters that
// know nothing of patches never ask for it, so the product ini stays as it was.
//
// Same INI form as the product ini: the section and key of a product ini entry, and
// as value one or more groups of four "::"-separated fields:
//   base MD5 :: patch path :: patch MD5 :: patch size
// base MD5 is the installed file a patch starts from (the unpacked form of a packed
// entry); the patch path is relative to the version directory (content-addressed, so
// it never holds "::"); the patch turns that base into the file as installed.
struct PatchIndex
{
    struct Patch
    {
        QString baseMd5;
        QString path;
        QString md5;
        quint64 size = 0;
    };

    static QString fileName(const QString &clientType);
    // Where the writer puts a patch from one file to another inside the version directory.
    static QString patchPath(const QString &baseMd5, const QString &targetMd5);
    static QString formatValue(const QList<Patch> &patches);
    // Groups of a value; malformed groups (a path that is not a plain relative path, a
    // sum that is not 32 hexadecimal digits) are left out, so a damaged entry costs only
    // itself.
    static QList<Patch> parseValue(const QString &value);

    // Reads an index written by the release tool; false when the file cannot be read.
    bool read(const QString &path);
    // The patch from the installed base to the entry, if the index has one.
    const Patch *find(const QString &section, const QString &key, const QString &baseMd5) const;
    // Every base the index lists for an entry.
    QStringList bases(const QString &section, const QString &key) const;
    bool isEmpty() const { return m_entries.isEmpty(); }
    int patchCount() const;
    void clear() { m_entries.clear(); }

    // section + "/" + key -> patches.
    QHash<QString, QList<Patch>> m_entries;
};

#endif

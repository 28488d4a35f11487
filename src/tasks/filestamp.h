#ifndef FILESTAMP_H
#define FILESTAMP_H

#include <QString>
#include <QtGlobal>

// The identity and last change of a file, taken without following a link. A file whose
// stamp is unchanged since it was hashed still holds the hashed bytes: every write moves
// the change time, which no one can set back. Only a file the updater may trust has a valid
// stamp: a regular file of the player's, with one name, not writable by group or others.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    static FileStamp of(const QString &path);
    bool isValid() const { return size >= 0; }
    bool operator==(const FileStamp &other) const;
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

#endif // FILESTAMP_H

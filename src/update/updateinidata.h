#ifndef UPDATEINIDATA_H
#define UPDATEINIDATA_H

#include <QString>

class Installation;

// The session record: section "current" of "update.ini", which ties a target
// version to the working directory of its (possibly interrupted) update run.
class UpdateIniData
{
public:
    UpdateIniData() = delete;

    // Every operation works on "update.ini" of the given installation.

    // Absolute path of "update.ini" in the installation directory.
    static QString filename(const Installation &installation);
    // True when a valid record exists (version a number, type and dir not
    // empty, dir existing); only then are the non-null outputs written.
    static bool get(const Installation &installation, int *version, QString *type, QString *dir);
    // Note the order: version, directory, type.
    static void modify(const Installation &installation, int version, const QString &dir, const QString &type);
    // Removes the section "current"; the other sections stay.
    static void cleanup(const Installation &installation);

    // The highest version recorded in the section "installed"; 0 when there is none.
    static int installedVersion(const Installation &installation);
    // Records a version installed under release statements, unless a higher one is recorded.
    static void recordInstalled(const Installation &installation, int version);
};

#endif

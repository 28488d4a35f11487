/*
 * Keeps the small update.ini in the installation directory, which has two sections. Section
 * "current" holds the session record of version, dir and type, and get, modify and cleanup work on
 * it. Section "installed" holds the highest version ever recorded. Each call opens its own
 * IniSettings on the file, so nothing is cached between calls and each read sees the latest write.
 */
#include "updateinidata.h"

#include "inisettings.h"
#include "installation.h"

#include <QFile>

namespace {
const QString CurrentSection = QStringLiteral("current");
const QString InstalledSection = QStringLiteral("installed");
}

QString UpdateIniData::filename(const Installation &installation)
{
    return installation.filePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(const Installation &installation, int *version, QString *type, QString *dir)
{
    IniSettings settings(filename(installation));
    settings.beginGroup(CurrentSection);
    bool versionOk = false;
    const int storedVersion = settings.value(QStringLiteral("version")).toInt(&versionOk);
    const QString storedDir = settings.value(QStringLiteral("dir")).toString();
    const QString storedType = settings.value(QStringLiteral("type")).toString();
    settings.endGroup();

    // A record whose working directory no longer exists counts as absent, like a missing or
    // non-numeric version. On false none of the outputs is touched, so callers keep their own
    // defaults.
    if (!versionOk || storedType.isEmpty() || storedDir.isEmpty() || !QFile::exists(storedDir))
        return false;
    if (version)
        *version = storedVersion;
    if (dir)
        *dir = storedDir;
    if (type)
        *type = storedType;
    return true;
}

void UpdateIniData::modify(const Installation &installation, int version, const QString &dir, const QString &type)
{
    IniSettings settings(filename(installation));
    settings.beginGroup(CurrentSection);
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("type"), type);
    settings.endGroup();
}

void UpdateIniData::cleanup(const Installation &installation)
{
    IniSettings settings(filename(installation));
    settings.remove(CurrentSection);
}

int UpdateIniData::installedVersion(const Installation &installation)
{
    IniSettings settings(filename(installation));
    settings.beginGroup(InstalledSection);
    bool ok = false;
    const int version = settings.value(QStringLiteral("version")).toInt(&ok);
    settings.endGroup();
    // Missing, non-numeric, zero and negative stored values all read as 0. For example "abc" and
    // "-3" both give 0.
    return ok && version > 0 ? version : 0;
}

void UpdateIniData::recordInstalled(const Installation &installation, int version)
{
    // Keeps the recorded version from going down. With 7 recorded, recordInstalled(5) and
    // recordInstalled(7) write nothing, and recordInstalled(8) writes 8.
    if (version <= installedVersion(installation))
        return;
    IniSettings settings(filename(installation));
    settings.beginGroup(InstalledSection);
    settings.setValue(QStringLiteral("version"), version);
    settings.endGroup();
}

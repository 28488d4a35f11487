/*
 * Keeps a release manifest as an ordered list of section/key/value entries plus a list of paths to
 * delete. It turns that into INI text through QSettings and reads it back through IniSettings. A
 * value is "md5::size" for a plain file. For a packed file it is that pair for the gzipped form,
 * then the pair for the unpacked form, then the unpacked name, all joined with "::". fields()
 * splits a value and installedPath picks the name. Deletions are written as keys with empty values
 * in the "delete" section.
 */
#include "productini.h"

#include "inisettings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// Unlike the writers that use fail, these functions accept a null error pointer and then just skip
// the message.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A size of 1024 gives "<md5 hex>::1024"; the hex is copied as given, with no case change.
QString field(const QByteArray &md5Hex, quint64 size)
{
    return QString::fromLatin1(md5Hex) + QStringLiteral("::") + QString::number(size);
}

} // namespace

const QString ProductIni::DeleteSection = QStringLiteral("delete");

QStringList ProductIni::Entry::fields() const
{
    // KeepEmptyParts keeps field positions fixed, so indexes 2 and 4 still mean the unpacked MD5
    // and name when a field is empty.
    return value.split(QStringLiteral("::"), Qt::KeepEmptyParts);
}

QString ProductIni::Entry::installedPath() const
{
    const QStringList f = fields();
    // Any count other than five, the plain two-field entry included, falls back to the key.
    return f.size() == 5 ? f.at(4) : key;
}

void ProductIni::addFile(const QString &section, const QString &path, const QByteArray &md5Hex,
                         quint64 size)
{
    addRaw(section, path, field(md5Hex, size));
}

void ProductIni::addPacked(const QString &section, const QString &packedPath, const QByteArray &md5Hex,
                           quint64 size, const QByteArray &unpackedMd5Hex, quint64 unpackedSize,
                           const QString &unpackedName)
{
    addRaw(section, packedPath,
           field(md5Hex, size) + QStringLiteral("::") + field(unpackedMd5Hex, unpackedSize)
               + QStringLiteral("::") + unpackedName);
}

void ProductIni::addRaw(const QString &section, const QString &key, const QString &value)
{
    // Entries keep insertion order and duplicates are not merged; when written, QSettings keeps
    // the last value set for a repeated section/key.
    m_entries.append(Entry{section, key, value});
}

void ProductIni::addDelete(const QString &path)
{
    m_deletes.append(path);
}

QStringList ProductIni::installedPaths() const
{
    QStringList paths;
    for (const Entry &e : m_entries)
        paths.append(e.installedPath());
    return paths;
}

// Returns a null array on failure and a non-null one, possibly empty, on success; callers tell the
// two apart with isNull.
QByteArray ProductIni::toBytes(QString *error) const
{
    // The settings writer's own escaping is the one the updater's reader undoes,
    // so let it write the text into a scratch file.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        setError(error, QStringLiteral("Cannot create a temporary directory: %1").arg(scratch.errorString()));
        return QByteArray();
    }
    const QString path = scratch.filePath(QStringLiteral("product.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        for (const Entry &e : m_entries) {
            // QSettings reads a backslash in a key as a separator, so such a key would not come
            // back as written; it is refused instead.
            if (e.key.contains(QLatin1Char('\\')) || e.section.contains(QLatin1Char('\\'))) {
                setError(error, QStringLiteral("Cannot list %1/%2: a backslash cannot appear in a product ini key")
                                    .arg(e.section, e.key));
                return QByteArray();
            }
            settings.setValue(e.section + QLatin1Char('/') + e.key, e.value);
        }
        for (const QString &d : m_deletes) {
            if (d.contains(QLatin1Char('\\'))) {
                setError(error, QStringLiteral("Cannot list %1 for deletion: a backslash cannot appear in a product ini key")
                                    .arg(d));
                return QByteArray();
            }
            settings.setValue(DeleteSection + QLatin1Char('/') + d, QString());
        }
        // sync writes the file and sets status, which is checked before the text is read back.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            setError(error, QStringLiteral("Cannot write the product ini text"));
            return QByteArray();
        }
    }
    // QSettings has been destroyed at the end of the block above, so the file on disk is complete.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Nothing written at all is an empty manifest, not an error.
        if (isEmpty())
            return QByteArray("");
        setError(error, QStringLiteral("Cannot read back the product ini text: %1").arg(file.errorString()));
        return QByteArray();
    }
    return file.readAll();
}

bool ProductIni::read(const QString &path, ProductIni *out, QString *error)
{
    QFile file(path);
    // Checked first because QSettings reads a missing file as an empty manifest without reporting
    // an error.
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("Cannot read product ini %1: %2").arg(path, file.errorString()));
        return false;
    }
    file.close();
    *out = ProductIni();
    IniSettings settings(path);
    if (settings.status() != QSettings::NoError) {
        setError(error, QStringLiteral("Cannot parse product ini %1").arg(path));
        return false;
    }
    // Entries come back grouped by section in the order IniSettings lists them, which may differ
    // from the order they were added; delete keys keep only their names.
    for (const QString &section : settings.childGroups()) {
        settings.beginGroup(section);
        for (const QString &key : settings.allKeys()) {
            if (section == DeleteSection)
                out->addDelete(key);
            else
                out->addRaw(section, key, settings.value(key).toString());
        }
        settings.endGroup();
    }
    return true;
}

// Writes the text to a scratch file and parses it with read, so text and file go through one
// parser.
bool ProductIni::fromBytes(const QByteArray &text, ProductIni *out, QString *error)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("product.ini"));
    QFile file(path);
    if (!scratch.isValid() || !file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        setError(error, QStringLiteral("Cannot create a scratch file to parse the product ini"));
        return false;
    }
    file.close();
    return read(path, out, error);
}

#ifndef INISETTINGS_H
#define INISETTINGS_H

#include <QSettings>

// An ini file read through QSettings with every section parsed when it opens.
//
// QSettings parses an ini file's sections on demand, finding a key's section by
// the nearest name that sorts before the key. A section such as "[current/x]"
// sorts between "current" and "current/version" and hides "current" from that
// lookup: the key reads as missing until something else has parsed the section.
// Parsing everything up front makes each read independent of the reads before it.
class IniSettings : public QSettings
{
public:
    explicit IniSettings(const QString &fileName);
};

#endif

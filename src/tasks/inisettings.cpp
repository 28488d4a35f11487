#include "inisettings.h"

IniSettings::IniSettings(const QString &fileName)
    : QSettings(fileName, QSettings::IniFormat)
{
    // Listing the top-level groups parses all sections of the file.
    childGroups();
}

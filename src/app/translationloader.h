#ifndef TRANSLATIONLOADER_H
#define TRANSLATIONLOADER_H

#include <QList>
#include <QString>

class QTranslator;

// The program's catalogues and the toolkit's own (its buttons and standard dialogs),
// both from the "translations" folder beside the program.
class TranslationLoader
{
public:
    // Installs the catalogues of the locale (a name such as "de_DE"; "de" serves too)
    // found in directory. The translators are children of the application; a catalogue
    // that is missing translates nothing, which is no error. Returns those installed.
    static QList<QTranslator *> install(const QString &directory, const QString &localeName);
};

#endif

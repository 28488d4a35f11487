#include "translationloader.h"

#include <QCoreApplication>
#include <QTranslator>

QList<QTranslator *> TranslationLoader::install(const QString &directory, const QString &localeName)
{
    QList<QTranslator *> installed;
    // qtbase holds the toolkit's own texts (Yes/No, Retry/Abort, Close).
    for (const char *catalogue : {"update_", "qtbase_"}) {
        auto *translator = new QTranslator(QCoreApplication::instance());
        // load() falls back from "de_DE" to "de".
        if (translator->load(QLatin1String(catalogue) + localeName, directory)
            && QCoreApplication::installTranslator(translator)) {
            installed.append(translator);
        } else {
            delete translator;
        }
    }
    return installed;
}

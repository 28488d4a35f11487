#include "configuration.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "translationloader.h"
#include "updateengine.h"

#include <QApplication>
#include <QLocale>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Answered before anything starts: no display, network or installation is touched.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString information = Configuration::informationRequested(arguments);
    if (!information.isNull()) {
        std::fputs(information.toLocal8Bit().constData(), stdout);
        return 0;
    }

    QApplication app(argc, argv);

    // Files of a self-update that could not be replaced while they were in use.
    const QString appDir = QCoreApplication::applicationDirPath();
    UpdateEngine::removeOldFiles(appDir);
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/imageformats"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/accessible"));

    if (SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")))
        return 0;

    TranslationLoader::install(appDir + QStringLiteral("/translations"), QLocale::system().name());

    Configuration configuration;
    MainWindow window(configuration);

    if (!configuration.parseCommandLineOptions())
        return 1;

    if (configuration.m_noUser == 1)
        QTimer::singleShot(2000, &window, SLOT(onAutoStartUpdate()));

    window.setUIToConfigSpecs();
    window.show();
    window.setNews();

    return QApplication::exec();
}

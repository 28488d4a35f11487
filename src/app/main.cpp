#include "configuration.h"
#include "installationlock.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "transferbuffers.h"
#include "translationloader.h"
#include "updateengine.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {
enum class Start { HandedOver, LockHeld, Busy };

// Hands over to a running copy of this user, or takes the installation's lock.
// Busy: another copy, maybe of another user, is working on the installation.
Start takeInstallation(const QString &appDir)
{
    // A copy that holds the lock may not be listening yet; a few more tries
    // let such a start still hand over instead of failing.
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")))
            return Start::HandedOver;
        if (InstallationLock::acquire(appDir))
            return Start::LockHeld;
        QThread::msleep(500);
    }
    const QString text = QStringLiteral("Another copy of the updater is already working on this installation.");
    std::fprintf(stderr, "%s\n", qPrintable(text));
    if (QCoreApplication::arguments().value(1) != QLatin1String("--nouser"))
        QMessageBox::critical(nullptr, QObject::tr("Error"), text);
    return Start::Busy;
}
}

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

    TransferBuffers::keepInHeap();
    QApplication app(argc, argv);

    const QString appDir = QCoreApplication::applicationDirPath();
    const Start start = takeInstallation(appDir);
    if (start != Start::LockHeld)
        return start == Start::HandedOver ? 0 : 2;
    // Files of a self-update that could not be replaced while they were in use. Only
    // the lock holder gets here: in a copy started during an installation, this
    // would delete the copies that the running install may still have to put back.
    UpdateEngine::removeOldFiles(appDir);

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

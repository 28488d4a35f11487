/*
 * Builds a Configuration for stage tests on a TestDirs installation, with a fixed client type and
 * a working directory it creates, and turns signal spies into text lists.
 */
#include "stagesetup.h"

#include "configuration.h"
#include "testdirs.h"

#include <QDir>
#include <QSignalSpy>
#include <QtGlobal>

std::unique_ptr<Configuration> stageConfiguration(const TestDirs &dirs)
{
    std::unique_ptr<Configuration> configuration(new Configuration(dirs.installation()));
    configuration->m_clientType = QStringLiteral("client_linux_x86");
    configuration->m_tempDir = dirs.tempDir() + QStringLiteral("/corvane_temp_0");
    if (!QDir().mkpath(configuration->m_tempDir)) {
        qWarning("cannot make the working directory %s", qPrintable(configuration->m_tempDir));
        // Returns null when the working directory cannot be made.
        return nullptr;
    }
    return configuration;
}

QStringList spyTexts(const QSignalSpy &spy)
{
    QStringList result;
    // Takes the first argument of each recorded emission, as text.
    for (const auto &arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

#include "processtools.h"

#include "installation.h"

#include <QProcess>
#include <QStringList>

void ProcessTools::startCv3Client(const Installation &installation)
{
    // The path is the program itself, never split at blanks.
    const QString program = installation.rootPath() + QLatin1Char('/') + Installation::clientBinaryName();
    QProcess::startDetached(program, QStringList());
}

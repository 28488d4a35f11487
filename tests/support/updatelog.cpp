/*
 * Reads the updater's log under a state directory, keeping each line's text after its first space.
 */
#include "updatelog.h"

#include <QFile>

namespace UpdateLog {

QString path(const QString &stateHome)
{
    return stateHome + QStringLiteral("/corvane-update/update.log");
}

QStringList texts(const QString &stateHome)
{
    QFile file(path(stateHome));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList result;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype space = line.indexOf(' ');
        // A line with no space, or one at its start, like the empty piece after a final newline,
        // is skipped.
        if (space > 0)
            result << QString::fromUtf8(line.mid(space + 1));
    }
    return result;
}

} // namespace UpdateLog

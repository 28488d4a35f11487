#ifndef UPDATELOG_H
#define UPDATELOG_H

#include <QString>
#include <QStringList>

// Reads what the updater logged to its file under a state directory (the value a
// test gives XDG_STATE_HOME when it starts the program).
namespace UpdateLog {

// stateHome/corvane-update/update.log
QString path(const QString &stateHome);
// The texts of the file's lines in order, each without its timestamp; empty when
// there is no file.
QStringList texts(const QString &stateHome);

} // namespace UpdateLog

#endif

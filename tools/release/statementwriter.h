#ifndef STATEMENTWRITER_H
#define STATEMENTWRITER_H

#include "productini.h"
#include "releasestatement.h"

#include <QDateTime>
#include <QString>

class StatementKey;

// Writes the signed release statement of a published version directory: the SHA-256 of the
// product ini as it lies there, of its patch index when it has one, and of every file it
// lists, read back from the directory as the mirrors will serve them (packed files unpacked
// as well).
//
//   ReleaseStatement s;
//   if (!StatementWriter::describe(versionDir, ini, "client_linux_x86", 13, &s, &error)) ...
//   s.signedAt = QDateTime::currentDateTimeUtc();
//   s.expires = s.signedAt.addDays(30);             // optional
//   StatementWriter::write(versionDir + "/client_linux_x86.release", s, key, &error);
namespace StatementWriter {

bool describe(const QString &versionDir, const ProductIni &ini, const QString &clientType, int version,
              ReleaseStatement *statement, QString *error);
// The statement's text with its signature line.
QByteArray signedText(const ReleaseStatement &statement, const StatementKey &key, QString *error);
// Signs and writes atomically.
bool write(const QString &path, const ReleaseStatement &statement, const StatementKey &key, QString *error);

} // namespace StatementWriter

#endif

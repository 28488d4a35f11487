#ifndef FILECOPYTASKSPECIFICATION_H
#define FILECOPYTASKSPECIFICATION_H

#include "filestamp.h"
#include "slowfileoptaskspecification.h"

// Copies a regular file; fails when anything, a link included, is at the destination or the
// source is a link. The copy keeps the source's permissions without group or other write.
// When verifying, the bytes are hashed as they are written and a copy whose MD5 differs from
// the expected one is removed: what lands is exactly what was checked, even if the source is
// swapped meanwhile.
//
// Given the stamp the source had when it was hashed on its way in, a source that still has it
// is moved instead (same file system only): the bytes that land are the ones hashed, without a
// copy or a second read.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString &source, const QString &destination, const QString &expectedMd5 = QString(),
                 bool verify = false, const QString &expectedSha256 = QString(),
                 const FileStamp &hashedStamp = FileStamp());
    bool run() override;

signals:
    // The source was moved, not copied (sent before the result).
    void moved();

private:
    bool moveIfUnchanged();

    QString m_expectedMd5;
    QString m_expectedSha256;
    bool m_verify;
    FileStamp m_hashedStamp;
};

class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &source,
                              const QString &destination, QObject *parent, double share);
    // A verified copy: it must have the MD5 expectedMd5 (an empty sum never matches) and, when
    // expectedSha256 is given, that SHA-256 too.
    FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &source,
                              const QString &destination, const QString &expectedMd5, QObject *parent,
                              double share, const QString &expectedSha256 = QString());

    // The source's stamp when its sums were taken: a source still unchanged is moved (a
    // rename, journaled as one) instead of copied.
    void setHashedStamp(const FileStamp &stamp) { m_hashedStamp = stamp; }

    ASyncFunc *createFunction() override;

protected:
    RollbackData journalRecord() const override;

private:
    QString m_expectedMd5;
    QString m_expectedSha256;
    bool m_verify = false;
    FileStamp m_hashedStamp;
    bool m_moved = false;
};

#endif

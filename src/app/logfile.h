#ifndef LOGFILE_H
#define LOGFILE_H

#include <QString>

// The detail log of every run, kept on disk: an unattended run leaves a trace
// there. Lines get a timestamp and go to "update.log" in directory; at
// RotateSize the file becomes "update.log.1", that one "update.log.2", and the
// oldest goes. The directory is made private (0700) and the files 0600; a link,
// or a directory or file of another user, at those names is never written
// through. Writing is best effort: a log that cannot be written is reported once
// as a warning and the run goes on without it. GUI thread only.
class LogFile
{
public:
    static const qint64 RotateSize = 1024 * 1024;
    static const int KeptFiles = 3;

    // $XDG_STATE_HOME/corvane-update, or ~/.local/state/corvane-update when the
    // variable is unset or not an absolute path.
    static QString defaultDirectory();

    explicit LogFile(const QString &directory = defaultDirectory());
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Appends text, every line of it stamped with the local time and its offset.
    // The file is opened at the first line, so a run that logs nothing creates nothing.
    void append(const QString &text);

    QString directory() const { return m_directory; }
    QString filePath() const;

private:
    bool open();
    bool openFile();
    void rotate();
    void giveUp(const QString &what, int error);
    void closeAll();

    QString m_directory;
    int m_directoryFd;
    int m_fd;
    bool m_failed;
};

#endif

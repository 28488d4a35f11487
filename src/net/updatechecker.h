#ifndef UPDATECHECKER_H
#define UPDATECHECKER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Release channel; the values index the service's list of latest versions.
enum UpdateChannel { Stable = 0, Beta = 1, Alpha = 2 };

// Asks the update server over UDP for the latest version of each release
// channel and for the news text. Blocking, on the calling thread.
class UpdateChecker
{
public:
    static const quint16 DefaultPort = 17384;
    static const int DefaultReceiveTimeoutMs = 5000;

    // Talks to the update server named at build time on DefaultPort; tests name their own
    // server and may shorten the wait per reply.
    UpdateChecker();
    UpdateChecker(const QByteArray &host, quint16 port, int receiveTimeoutMs = DefaultReceiveTimeoutMs);

    bool checkUpdate();
    // Both exchanges; true when both replies arrived. m_channelVersions is emptied
    // first and then holds the entries of the first reply, even when the second
    // exchange fails.
    bool readFromServer();
    // The entry for the channel, or two null strings when the reply had none.
    QPair<QString, QString> getClientVersionByChannel(UpdateChannel channel) const;

    // Splits a versions reply as it arrived (at most its first 511 bytes count,
    // the text ends at the first zero byte) into (version, label) pairs.
    static QList<QPair<QString, QString> > parseVersionReply(const QByteArray &datagram);
    // The news text of a news reply (at most its first 4095 bytes count).
    static QString parseNewsReply(const QByteArray &datagram);

    // The update server host named at build time (CORVANE_UPDATE_SERVER_HOST).
    static QByteArray defaultServerHost();

    QList<QPair<QString, QString> > m_channelVersions;
    QString m_newsText;

private:
    QByteArray m_host;
    quint16 m_port;
    int m_receiveTimeoutMs;
};

#endif

#ifndef UPDATESERVERADDRESS_H
#define UPDATESERVERADDRESS_H

#include <QString>

// Where the update server's two datagram services are: the latest version with the
// news, and the banner. Defaults to the host named at build time and the fixed ports;
// tests name a server of their own.
struct UpdateServerAddress
{
    UpdateServerAddress();

    QString host;
    quint16 versionPort;
    quint16 bannerPort;
    // How long the latest-version query waits for each reply.
    int versionReplyTimeoutMs;
};

#endif

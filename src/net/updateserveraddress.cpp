/*
 * The defaults come from the constants that UpdateChecker and Banner use themselves, so each value
 * lives in one place.
 */
#include "updateserveraddress.h"

#include "banner.h"
#include "updatechecker.h"

UpdateServerAddress::UpdateServerAddress()
    : host(QString::fromLatin1(UpdateChecker::defaultServerHost()))
    , versionPort(UpdateChecker::DefaultPort)
    , bannerPort(Banner::DefaultPort)
    , versionReplyTimeoutMs(UpdateChecker::DefaultReceiveTimeoutMs)
{
}

#ifndef OTHERUSER_H
#define OTHERUSER_H

#include <QString>

#include <functional>
#include <sys/types.h>

class QProcess;

// Plays other local users in tests that run as root: a forked child switches to
// an unprivileged identity (no passwd entry needed) and either runs plain system
// calls or execs a program. Never runs Qt code between fork and exec.
//
//   if (!OtherUser::available()) QSKIP(OtherUser::skipReason());
//   OtherUser::runAs(OtherUser::attacker(), [&] { return ::symlink(home, planted); });
//   OtherUser::setProcessUser(process, OtherUser::player()); process.start();
namespace OtherUser {

struct Identity
{
    uid_t uid = 0;
    gid_t gid = 0;
};

// Two identities that no one on a test machine uses.
Identity attacker();
Identity player();

// True when the process may switch users (it runs as root).
bool available();
const char *skipReason();

// Runs action in a child as who and returns its result (0..255), or -1 when
// the child could not switch or died. action may use plain system calls only.
int runAs(const Identity &who, const std::function<int()> &action);

// The same, left running; stop() kills and reaps it.
pid_t startAs(const Identity &who, const std::function<int()> &action);
void stop(pid_t pid);

// The process's program runs as who (switched after fork, before exec).
void setProcessUser(QProcess &process, const Identity &who);

// Gives path and everything below it to who, without following links.
bool giveTree(const QString &path, const Identity &who);

}

#endif

// What the service manager is told of the server's state, through systemd's notification socket: READY
// once the server listens (a unit of Type=notify counts as started only then), RELOADING while the access
// log is reopened, STOPPING when the orderly stop begins. Without NOTIFY_SOCKET in the environment (not
// started by systemd, or by a unit that does not listen) each call does nothing. A message that cannot be
// sent is dropped: the server runs on either way.
#ifndef SITEDROP_SERVER_NOTIFY_H
#define SITEDROP_SERVER_NOTIFY_H

namespace sitedropserver {

// The server serves: sent once it listens, and again when a reload is done.
void NotifyReady();
// A reload (the access log reopened on SIGHUP or SIGUSR1) begins; NotifyReady() follows when it is done.
void NotifyReloading();
// The orderly stop has begun: no new connection is accepted, the requests in progress end.
void NotifyStopping();

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_NOTIFY_H

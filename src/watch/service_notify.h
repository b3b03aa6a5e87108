// service_notify.h - telling systemd how a service of Type=notify stands.
#pragma once

// Sends state ("READY=1", "STOPPING=1") to the socket NOTIFY_SOCKET names;
// 0, also when it names none; -1 with errno set when it cannot be sent.
int notify_service(const char *state);

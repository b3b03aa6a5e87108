// service_notify.cpp - the readiness protocol of a systemd service of
// Type=notify: a datagram to the AF_UNIX socket NOTIFY_SOCKET names (a
// path, or "@name" in the abstract namespace), written here directly.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service_notify.h"

int notify_service(const char *state)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0')
        return 0;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(address.sun_path, name, length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    socklen_t size = (socklen_t)(offsetof(sockaddr_un, sun_path) + length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ssize_t sent;
    do
        sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL, (sockaddr *)&address, size);
    while (sent < 0 && errno == EINTR);
    int saved = errno;
    close(fd);  // a datagram socket: nothing of ours is lost
    errno = saved;
    return sent < 0 ? -1 : 0;
}

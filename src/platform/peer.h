// Who is at the other end of a loopback connection. Loopback listeners that hand out
// anything worth protecting (the guard, the media server, the key proxy) accept only
// processes of this program's own user.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace platform {

// Whether the address is on the loopback network (127.0.0.0/8 or ::1).
bool peer_is_loopback(const sockaddr_storage& address);

// The uid that owns the client end of an accepted IPv4 loopback TCP connection, asked of
// the kernel's socket diagnostics for exactly that socket (falling back to
// /proc/net/tcp). nullopt when it cannot be told (another family, no such socket).
std::optional<uid_t> loopback_peer_uid(int connected_fd);

// Whether an accepted connection comes over loopback from a process of our own user.
bool peer_is_own_user(int connected_fd);

}  // namespace platform

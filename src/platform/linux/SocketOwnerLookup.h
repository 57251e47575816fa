#pragma once

#include "platform/SocketEndpoints.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// The process that owns the local socket of a flow: the socket is found by
// its addresses and ports through the kernel's socket diagnostics
// (sock_diag), then the process holding it among /proc/<pid>/fd. Any failure
// gives no process.
namespace SocketOwnerLookup {

using Endpoints = SocketEndpoints;

std::optional<std::uint64_t> socketInode(const Endpoints &endpoints);
std::optional<int> processHolding(std::uint64_t inode, const std::string &procRoot = "/proc");
std::optional<int> owner(const Endpoints &endpoints);
// The account that made the connected TCP socket whose own end is `local`
// and whose other end is `remote` (both IPv4 or both IPv6): one exact lookup
// in the kernel's socket table, never a walk of every socket.
std::optional<std::uint32_t> tcpOwnerUid(const Endpoints &endpoints);

} // namespace SocketOwnerLookup
} // namespace qm::platform

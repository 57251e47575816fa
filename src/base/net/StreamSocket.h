#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What a server does with one connected stream socket it borrows: the
// caller's owner keeps the descriptor and closes it.
namespace qm::net::streamSocket {

// One read of at most `room` bytes, without waiting, appended to `bytes`;
// `writerPid` is the writer's pid where the kernel attached its credentials,
// else none. False when nothing could be read (EAGAIN, an error); a client
// that ended its side without sending reads as true with no bytes.
bool receiveWithWriter(int fd, std::size_t room, std::string &bytes, std::optional<int> &writerPid);

// Sends `pieces` in gathered writes, never raising SIGPIPE; true only when
// every byte went. A write that stalls past the socket's send timeout fails.
bool sendAll(int fd, std::span<const std::string_view> pieces);

// Takes and drops what the peer sent and nobody read, without waiting, up to
// `maxBytes`: closing with input unread would reset the connection.
void drainInput(int fd, std::size_t maxBytes);

// What the reader has not taken yet of what was sent; 0 when unknown.
std::size_t unsentOrUnread(int fd);

// A write that stalls longer than `seconds` fails.
void setSendTimeout(int fd, double seconds);
// Asks for a send buffer of `bytes`: past the system's cap where the
// process may (root), within it otherwise.
void setSendBuffer(int fd, int bytes);

// Ends the sending side: the reader sees the end of the stream.
void shutdownWrite(int fd);

} // namespace qm::net::streamSocket

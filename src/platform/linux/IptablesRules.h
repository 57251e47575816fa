#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// The netfilter rules that hand this machine's new outbound flows to the
// content filter's queue and carry its verdicts for the rest of each flow.
// All of them live in chains of the filter's own ("sievelark-..."), reached by
// one jump from each built-in chain, so removing them removes exactly what was
// added, and a restart finds and replaces its own leftovers, holding new
// flows meanwhile.
//
// A verdict is a mark on the packet, saved into the connection's mark:
// allowed flows skip the queue from then on, dropped flows are refused (a TCP
// reset, else ICMP port unreachable) packet after packet, and peeked flows
// keep coming to the queue until their verdict. The queues are never
// bypassed: while the rules stand and no program reads a queue, its packets
// are dropped (a clean stop removes the rules first).
//
// Each account of a person has a queue of its own, so one account's packets
// can never take another's place in the kernel's queue; a person's sender
// of no placed account (made since the last look, past the placed, a
// subordinate id of a user namespace) shares the last lane, and the rest
// (the system's accounts, packets without a socket) the system's queues. The queue is chosen by the
// connection's lane, kept in bits of the connection's mark that the socket's owner sets as its
// packets leave (accountCommands), so answers coming back follow their questions.
namespace IptablesRules {

// The lanes the lane bits of the connection's mark can tell.
inline constexpr std::uint16_t maxLanes = 15;

struct Settings {
  // New flows of the system's are spread over `queueCount` queues from
  // `queueNumber` on by the CPU that sent them, so each CPU's flows are read
  // by a reader of their own; their held data of peeked flows goes to
  // `queueNumber`.
  std::uint16_t queueNumber = 4217;
  std::uint16_t queueCount = 1;
  // The persons' lanes: queues `accountQueueNumber` on, one per lane (at most
  // maxLanes), each taking all of its accounts' queued packets, held data
  // too.
  std::uint16_t accountQueueNumber = 4281;
  std::uint16_t accountQueueCount = 0;
  // The accounts of persons, whose senders of no placed account share the
  // last lane; the accounts below them are the system's, which stay on the
  // system's queues. The caller's, which places the accounts.
  std::uint32_t firstPerson = 1000;
  std::uint32_t lastPerson = 60000;
  // The connection-mark bits of the lane (room for maxLanes and the
  // system's 0): lane i (from 0) is i + 1 in them. Only the connection's
  // mark holds them, never a packet's: the daemon's egress mark is safe.
  std::uint32_t laneMask = 0x0f000000;
  // The mark bits this filter owns, and its three verdicts within them.
  std::uint32_t markMask = 0x30000000;
  std::uint32_t allowMark = 0x10000000;
  std::uint32_t dropMark = 0x20000000;
  std::uint32_t peekMark = 0x30000000;
};

// A TCP stream from a server's port 53 is queued for its first this many
// bytes from the server, headers included: room for the filter's read of
// the stream's first 16 KiB (TcpDnsAnswers) with the headers of its
// segments; the rest of a longer stream passes unqueued.
inline constexpr std::uint32_t tcpDnsQueuedBytes = 65536;

// One command: the program (iptables or ip6tables) and its arguments.
using Command = std::vector<std::string>;
// Runs a command; its exit status (non-zero or negative on failure).
using Runner = std::function<int(const Command &)>;

// Adds our rules: the chains are filled before the jumps into them are
// inserted.
std::vector<Command> startCommands(const Settings &settings, bool ipv6);
// The same in one run of iptables-restore (ip6tables-restore) --noflush,
// whose input is the command's last part: each table in one step, a chain
// that stands already emptied first, and nothing of a table made when any
// of its lines fails. A start makes its rules so, in one run however many
// they are.
Command restoreCommand(const Settings &settings, bool ipv6);
// Whether `command` is a restore, whose last part is its input.
bool isRestore(const Command &command);
// Removes the jumps first, then the chains. Each command may fail when its
// rule is already gone.
std::vector<Command> removeCommands(const Settings &settings, bool ipv6);
// The hold a start puts ahead of the rules it replaces: every outbound flow
// not already allowed is dropped (its sender retries), so a crashed
// filter's rules can be removed and made anew without a moment in which new
// flows pass unjudged. Released once the new rules stand.
std::vector<Command> holdCommands(const Settings &settings, bool ipv6);
std::vector<Command> releaseCommands(bool ipv6);

// The lanes accounts are placed in: all but the last, which the persons'
// senders of no placed account share, while there are two or more.
std::size_t placedLanes(const Settings &settings);

// The rule that puts an account's packets in lane `lane` (from 0): added
// with `add`, else removed.
Command accountCommand(const Settings &settings, bool ipv6, std::uint32_t account, std::size_t lane,
                       bool add);
// Applies it for IPv4 and IPv6; whether the IPv4 rule took.
bool applyAccount(const Settings &settings, const Runner &run, std::uint32_t account,
                  std::size_t lane, bool add);

// Checks (iptables -C) that each built-in chain still jumps into ours.
std::vector<Command> checkCommands(bool ipv6);
// Whether the IPv4 jumps into our chains are all in place.
bool inPlace(const Runner &run);

// Applies the rules for IPv4 and, where the machine has it, IPv6, each
// family held while any rules of ours left from before are replaced. An
// error text when the IPv4 rules cannot be applied: what was added is
// removed, but the hold stays, so new flows wait for a start that succeeds.
std::optional<std::string> apply(const Settings &settings, const Runner &run);
// Removes every rule of ours, the hold too.
void remove(const Settings &settings, const Runner &run);

// The command as argv: the program's absolute path (under /usr/sbin), then
// its arguments.
std::vector<std::string> argvOf(const Command &command);

// posix_spawn of /usr/sbin/iptables or ip6tables with the arguments as argv,
// handed none of the caller's descriptors but the standard three; a
// restore's input written to its standard input.
// It waits as long as the program runs: for the filter's own set-up, not for
// a look that must end in time (run argvOf through a CommandRunner).
int runIptables(const Command &command);

} // namespace IptablesRules
} // namespace qm::platform

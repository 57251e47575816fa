#include "platform/linux/IptablesRules.h"

#include "base/files/Descriptor.h"
#include "base/process/ChildStart.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::platform::IptablesRules {

namespace {

struct Jump {
  const char *table;
  const char *builtin;
  const char *chain;
};

// mangle OUTPUT queues and restores, mangle POSTROUTING saves a verdict into
// the connection, filter OUTPUT refuses, mangle INPUT hands DNS answers over.
constexpr Jump jumps[] = {
    {"mangle", "OUTPUT", "sievelark-out"},
    {"mangle", "POSTROUTING", "sievelark-post"},
    {"mangle", "INPUT", "sievelark-in"},
    {"filter", "OUTPUT", "sievelark-reject"},
};

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string masked(std::uint32_t mark, std::uint32_t mask) { return hex(mark) + "/" + hex(mask); }

Command command(bool ipv6, std::initializer_list<std::string> arguments) {
  Command out = {ipv6 ? "ip6tables" : "iptables", "-w"};
  out.insert(out.end(), arguments);
  return out;
}

// The chains that choose a packet's queue, reached from ours above: leaving
// packets (their owner sets their lane first), answers coming in, and held
// data of peeked flows. The owner match is valid only where packets leave.
constexpr const char *queueOut = "sievelark-queue-out";
constexpr const char *queueIn = "sievelark-queue-in";
constexpr const char *queueHeld = "sievelark-held";
constexpr const char *accounts = "sievelark-accounts";
constexpr const char *queueChains[] = {queueOut, queueIn, queueHeld, accounts};

// Where the system's new flows and DNS answers are queued: the sending CPU's
// queue when there are several.
std::vector<std::string> spreadQueue(const Settings &s) {
  if (s.queueCount <= 1) {
    return {"NFQUEUE", "--queue-num", std::to_string(s.queueNumber)};
  }
  const unsigned last = unsigned{s.queueNumber} + s.queueCount - 1;
  return {"NFQUEUE", "--queue-balance", std::to_string(s.queueNumber) + ":" + std::to_string(last),
          "--queue-cpu-fanout"};
}

// Lane i (from 0) is i + 1 in the lane bits; 0 is the system's.
std::uint32_t laneMark(const Settings &s, std::size_t lane) {
  return static_cast<std::uint32_t>(lane + 1) * (s.laneMask & (~s.laneMask + 1));
}

std::size_t lanesOf(const Settings &s) { return std::min(s.accountQueueCount, maxLanes); }

// Holds the machine's new flows while a start replaces the rules: reached
// first from mangle OUTPUT, ahead of the rules it replaces.
constexpr const char *hold = "sievelark-hold";

} // namespace

std::vector<Command> holdCommands(const Settings &s, bool ipv6) {
  return {
      // Fails harmlessly when a start that ended midway left it.
      command(ipv6, {"-t", "mangle", "-N", hold}),
      // Only flows already allowed go on; new ones wait, as they do while no
      // filter reads the queues. Loopback's are never judged.
      command(ipv6, {"-t", "mangle", "-A", hold, "!", "-o", "lo", "-m", "connmark", "!", "--mark",
                     masked(s.allowMark, s.markMask), "-j", "DROP"}),
      command(ipv6, {"-t", "mangle", "-I", "OUTPUT", "1", "-j", hold}),
  };
}

std::vector<Command> releaseCommands(bool ipv6) {
  return {
      command(ipv6, {"-t", "mangle", "-D", "OUTPUT", "-j", hold}),
      command(ipv6, {"-t", "mangle", "-F", hold}),
      command(ipv6, {"-t", "mangle", "-X", hold}),
  };
}

std::size_t placedLanes(const Settings &s) {
  const std::size_t lanes = lanesOf(s);
  return lanes > 1 ? lanes - 1 : lanes;
}

std::vector<Command> removeCommands(const Settings &, bool ipv6) {
  std::vector<Command> out;
  for (const Jump &jump : jumps) {
    out.push_back(command(ipv6, {"-t", jump.table, "-D", jump.builtin, "-j", jump.chain}));
  }
  // Emptied before any is deleted: ours jump into the queue chains.
  for (const Jump &jump : jumps) {
    out.push_back(command(ipv6, {"-t", jump.table, "-F", jump.chain}));
  }
  for (const char *chain : queueChains) {
    out.push_back(command(ipv6, {"-t", "mangle", "-F", chain}));
  }
  for (const Jump &jump : jumps) {
    out.push_back(command(ipv6, {"-t", jump.table, "-X", jump.chain}));
  }
  for (const char *chain : queueChains) {
    out.push_back(command(ipv6, {"-t", "mangle", "-X", chain}));
  }
  return out;
}

Command accountCommand(const Settings &s, bool ipv6, std::uint32_t account, std::size_t lane,
                       bool add) {
  return command(ipv6, {"-t", "mangle", add ? "-A" : "-D", accounts, "-m", "owner", "--uid-owner",
                        std::to_string(account), "-j", "CONNMARK", "--set-xmark",
                        masked(laneMark(s, lane), s.laneMask)});
}

bool applyAccount(const Settings &settings, const Runner &run, std::uint32_t account,
                  std::size_t lane, bool add) {
  const bool done = run(accountCommand(settings, false, account, lane, add)) == 0;
  (void)run(accountCommand(settings, true, account, lane, add));
  return done;
}

std::vector<Command> checkCommands(bool ipv6) {
  std::vector<Command> out;
  for (const Jump &jump : jumps) {
    out.push_back(command(ipv6, {"-t", jump.table, "-C", jump.builtin, "-j", jump.chain}));
  }
  return out;
}

bool inPlace(const Runner &run) {
  for (const Command &c : checkCommands(false)) {
    if (run(c) != 0) {
      return false;
    }
  }
  return true;
}

bool isRestore(const Command &command) {
  return !command.empty() && command.front().ends_with("-restore");
}

Command restoreCommand(const Settings &settings, bool ipv6) {
  // Each table's commands in their order, the chains made first, as the
  // start commands have them.
  std::vector<std::pair<std::string, std::string>> tables;
  for (const Command &c : startCommands(settings, ipv6)) {
    const std::string &table = c[3];
    auto at = std::find_if(tables.begin(), tables.end(),
                           [&](const auto &each) { return each.first == table; });
    if (at == tables.end()) {
      at = tables.insert(tables.end(), {table, {}});
    }
    // A chain named again is emptied: leftovers of a crashed filter go in
    // the same step as ours come.
    std::string line = c[4] == "-N" ? ":" + c[5] + " - [0:0]" : c[4];
    for (std::size_t i = 5; c[4] != "-N" && i < c.size(); ++i) {
      line += " " + c[i];
    }
    at->second += line + "\n";
  }
  // The refusals stand before the marks that ask for them are set.
  std::stable_partition(tables.begin(), tables.end(),
                        [](const auto &each) { return each.first == "filter"; });
  std::string script;
  for (const auto &[table, lines] : tables) {
    script += "*" + table + "\n" + lines + "COMMIT\n";
  }
  return {ipv6 ? "ip6tables-restore" : "iptables-restore", "-w", "--noflush", script};
}

std::vector<Command> startCommands(const Settings &s, bool ipv6) {
  const std::string queue = std::to_string(s.queueNumber);
  const std::string mask = hex(s.markMask);
  const std::string unreachable = ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable";
  std::vector<Command> out;
  for (const Jump &jump : jumps) {
    out.push_back(command(ipv6, {"-t", jump.table, "-N", jump.chain}));
  }
  for (const char *chain : queueChains) {
    out.push_back(command(ipv6, {"-t", "mangle", "-N", chain}));
  }
  const auto add = [&](const char *table, const char *chain, const std::vector<std::string> &rule) {
    Command c = command(ipv6, {"-t", table, "-A", chain});
    c.insert(c.end(), rule.begin(), rule.end());
    out.push_back(std::move(c));
  };
  // Each lane's queue by the connection's lane; then the system's. The
  // system's packets, most of what is queued, are sent on by the first rule
  // rather than after every lane's.
  const auto byLane = [&](const char *chain, const std::vector<std::string> &system) {
    const auto toSystem = [&](std::vector<std::string> rule) {
      rule.push_back("-j");
      rule.insert(rule.end(), system.begin(), system.end());
      add("mangle", chain, rule);
    };
    if (lanesOf(s) > 0) {
      toSystem({"-m", "connmark", "--mark", masked(0, s.laneMask)});
    }
    for (std::size_t lane = 0; lane < lanesOf(s); ++lane) {
      add("mangle", chain,
          {"-m", "connmark", "--mark", masked(laneMark(s, lane), s.laneMask), "-j", "NFQUEUE",
           "--queue-num", std::to_string(unsigned{s.accountQueueNumber} + lane)});
    }
    // Lane bits of no lane here.
    toSystem({});
  };
  add("mangle", queueOut, {"-j", accounts});
  // Senders that are people but no placed account (one made since the last
  // look, one past the placed, the subordinate ids a person's user namespace
  // maps) share the last lane: first, so a placed account's rule overrides
  // it. The system's accounts (and nobody) stay on the system's queues.
  if (lanesOf(s) > 0) {
    // The system's own accounts leave at once, past none of the persons'
    // rules.
    add("mangle", accounts,
        {"-m", "owner", "--uid-owner", "0-" + std::to_string(s.firstPerson - 1), "-j", "RETURN"});
    const std::string unplaced = masked(laneMark(s, lanesOf(s) - 1), s.laneMask);
    const std::string persons = std::to_string(s.firstPerson) + "-" + std::to_string(s.lastPerson);
    for (const std::string &ids : {persons, std::string("65536-4294967294")}) {
      add("mangle", accounts,
          {"-m", "owner", "--uid-owner", ids, "-j", "CONNMARK", "--set-xmark", unplaced});
    }
  }
  byLane(queueOut, spreadQueue(s));
  byLane(queueIn, spreadQueue(s));
  byLane(queueHeld, {"NFQUEUE", "--queue-num", queue});
  const auto withTarget = [](std::vector<std::string> match,
                             const std::vector<std::string> &target) {
    match.insert(match.end(), target.begin(), target.end());
    return match;
  };
  // DNS questions, so that only answers to them teach: every datagram to a
  // server's port 53, and a stream's first bytes. Loopback's are queued only
  // for their questions; the rest after their flow's verdict is restored, a
  // peeked flow's below with its held bytes, in the first queue.
  const auto questions = [&](std::vector<std::string> match, bool loopback) {
    const std::vector<std::string> only =
        loopback
            ? std::vector<std::string>{"-o", "lo"}
            : std::vector<std::string>{"-m", "mark", "!", "--mark", masked(s.peekMark, s.markMask)};
    match.insert(match.begin(), only.begin(), only.end());
    match.push_back("-j");
    match.push_back(queueOut);
    return match;
  };
  const auto askedOver = [&](bool loopback) {
    add("mangle", "sievelark-out", questions({"-p", "udp", "--dport", "53"}, loopback));
    add("mangle", "sievelark-out",
        questions({"-p", "tcp", "--dport", "53", "-m", "connbytes", "--connbytes",
                   "0:" + std::to_string(tcpDnsQueuedBytes), "--connbytes-dir", "original",
                   "--connbytes-mode", "bytes"},
                  loopback));
  };
  askedOver(true);
  add("mangle", "sievelark-out", {"-o", "lo", "-j", "RETURN"});
  add("mangle", "sievelark-out",
      {"-j", "CONNMARK", "--restore-mark", "--nfmask", mask, "--ctmask", mask});
  askedOver(false);
  add("mangle", "sievelark-out",
      {"-m", "mark", "--mark", masked(s.peekMark, s.markMask), "-j", queueHeld});
  add("mangle", "sievelark-out",
      {"-m", "mark", "!", "--mark", masked(0, s.markMask), "-j", "RETURN"});
  add("mangle", "sievelark-out", {"-m", "conntrack", "--ctstate", "NEW", "-j", queueOut});
  add("mangle", "sievelark-post",
      {"-m", "mark", "!", "--mark", masked(0, s.markMask), "-j", "CONNMARK", "--save-mark",
       "--nfmask", mask, "--ctmask", mask});
  // Answers: only what comes back on a flow this machine opened (the reply
  // direction of a flow conntrack knows); a datagram nobody asked for is
  // never queued. Over TCP only a stream's first bytes are read, so only
  // they are queued, and a long stream from port 53 costs the queue no more.
  const std::vector<std::string> replies = {"-m",          "conntrack", "--ctstate",
                                            "ESTABLISHED", "--ctdir",   "REPLY"};
  const auto answers = [&](std::initializer_list<std::string> rule) {
    std::vector<std::string> match(rule);
    match.insert(match.begin() + 4, replies.begin(), replies.end());
    return match;
  };
  add("mangle", "sievelark-in",
      withTarget(answers({"-p", "udp", "--sport", "53", "-j"}), {queueIn}));
  add("mangle", "sievelark-in",
      withTarget(answers({"-p", "tcp", "--sport", "53", "-m", "connbytes", "--connbytes",
                          "0:" + std::to_string(tcpDnsQueuedBytes), "--connbytes-dir", "reply",
                          "--connbytes-mode", "bytes", "-j"}),
                 {queueIn}));
  add("filter", "sievelark-reject",
      {"-m", "mark", "--mark", masked(s.dropMark, s.markMask), "-j", "CONNMARK", "--save-mark",
       "--nfmask", mask, "--ctmask", mask});
  add("filter", "sievelark-reject",
      {"-p", "tcp", "-m", "mark", "--mark", masked(s.dropMark, s.markMask), "-j", "REJECT",
       "--reject-with", "tcp-reset"});
  add("filter", "sievelark-reject",
      {"-m", "mark", "--mark", masked(s.dropMark, s.markMask), "-j", "REJECT", "--reject-with",
       unreachable});
  for (const Jump &jump : jumps) {
    out.push_back(command(ipv6, {"-t", jump.table, "-I", jump.builtin, "1", "-j", jump.chain}));
  }
  return out;
}

namespace {

// Every copy of each jump goes (a crashed run may have left one), then the
// chains.
void runRemovals(const std::vector<Command> &commands, const Runner &run) {
  for (const Command &c : commands) {
    const bool isJump = c[4] == "-D";
    for (int copies = 0; copies < 16 && run(c) == 0 && isJump; ++copies) {
    }
  }
}

void removeFamily(const Settings &settings, bool ipv6, const Runner &run) {
  runRemovals(removeCommands(settings, ipv6), run);
  runRemovals(releaseCommands(ipv6), run);
}

// The check (-C) of an appended or inserted rule.
Command checkOf(const Command &c) {
  Command check = c;
  if (check[4] == "-I") {
    check.erase(check.begin() + 6);
  }
  check[4] = "-C";
  return check;
}

std::string failed(const Command &c) {
  std::string text;
  // A restore's input is its last part: named, not shown.
  const std::size_t shown = isRestore(c) ? c.size() - 1 : c.size();
  for (std::size_t i = 0; i < shown; ++i) {
    text += (text.empty() ? "" : " ") + c[i];
  }
  return "command failed: " + text + (isRestore(c) ? " (the filter's rules)" : "");
}

// The jumps into our chains, every copy: what a crashed filter left of its
// rules is otherwise emptied and filled anew by the restore.
std::vector<Command> jumpRemovals(const Settings &settings, bool ipv6) {
  std::vector<Command> out;
  for (const Command &c : removeCommands(settings, ipv6)) {
    if (c[4] == "-D") {
      out.push_back(c);
    }
  }
  return out;
}

// The rules a crashed filter left stand until the hold is in place, and the
// hold until the new rules are: no new flow passes unjudged meanwhile. When
// the rules cannot be made, the hold stays, so the machine fails closed
// until a start succeeds or the filter is removed.
std::optional<std::string> applyFamily(const Settings &settings, bool ipv6, const Runner &run) {
  for (const Command &c : holdCommands(settings, ipv6)) {
    // A hold left by a start that failed is kept as it is: starts that fail
    // again and again never pile up copies of it.
    if (c[4] == "-N") {
      (void)run(c);
    } else if (run(checkOf(c)) != 0 && run(c) != 0) {
      return failed(c);
    }
  }
  // The rules are made in one run of iptables-restore, not one run per
  // rule: under load each run waits its turn for the processor, and the
  // hundreds a start once took held every new flow of the machine for as
  // long as they all took.
  runRemovals(jumpRemovals(settings, ipv6), run);
  const Command restore = restoreCommand(settings, ipv6);
  if (run(restore) != 0) {
    runRemovals(removeCommands(settings, ipv6), run);
    return failed(restore);
  }
  runRemovals(releaseCommands(ipv6), run);
  return std::nullopt;
}

} // namespace

std::optional<std::string> apply(const Settings &settings, const Runner &run) {
  if (auto error = applyFamily(settings, false, run)) {
    return error;
  }
  // A machine without IPv6 has no IPv6 flows to filter.
  (void)applyFamily(settings, true, run);
  return std::nullopt;
}

void remove(const Settings &settings, const Runner &run) {
  removeFamily(settings, false, run);
  removeFamily(settings, true, run);
}

std::vector<std::string> argvOf(const Command &command) {
  std::vector<std::string> argv = command;
  if (!argv.empty()) {
    argv.front() = "/usr/sbin/" + argv.front();
  }
  return argv;
}

int runIptables(const Command &command) {
  if (command.empty() || (isRestore(command) && command.size() < 2)) {
    return -1;
  }
  // A restore reads its rules from standard input, through a socket so that
  // a run that ends early costs the filter no SIGPIPE.
  const bool restore = isRestore(command);
  files::Descriptor input;
  files::Descriptor childInput;
  if (restore) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return -1;
    }
    input = files::Descriptor(ends[0]);
    childInput = files::Descriptor(ends[1]);
  }
  const std::vector<std::string> text =
      argvOf(restore ? Command(command.begin(), command.end() - 1) : command);
  const std::string &program = text.front();
  process::ChildStart start;
  start.program = program;
  start.argv = text;
  // Expected failures (a rule already gone) would only clutter the log.
  start.standard = {restore ? process::ChildStart::Stream::from(childInput.get())
                            : process::ChildStart::Stream::inherit(),
                    process::ChildStart::Stream::devNull(), process::ChildStart::Stream::devNull()};
  // Nothing else of the caller's: the filter's queue sockets are opened
  // without close-on-exec, and a run that held them would keep the queues
  // bound past a killed filter, whose restart could not bind them until the
  // run ended.
  start.closeOthers = true;
  start.retryAs = program;
  const auto started = process::startChild(start);
  if (!started) {
    return -1;
  }
  const pid_t pid = started.pid;
  if (restore) {
    childInput.reset();
    const std::string &script = command.back();
    for (std::size_t sent = 0; sent < script.size();) {
      const ssize_t n =
          ::send(input.get(), script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    input.reset();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qm::platform::IptablesRules

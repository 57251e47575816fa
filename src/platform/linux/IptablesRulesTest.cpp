#include "platform/linux/IptablesRules.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::platform {
namespace {

// The tables of both families as iptables keeps them, as far as our
// commands go: each chain a list of rules, each rule its text after the
// chain's name. A command fails as iptables fails it (a chain made twice,
// a rule not there, a chain deleted while it has rules or is jumped to); a
// restore runs each line of its input as that command (a chain named is
// made, or emptied when it stands) and, when any fails, leaves the tables
// as they were.
class NetfilterTables {
public:
  // Run before each command, and before each line of a restore as its
  // command; a non-zero answer fails it untried.
  std::function<int(const IptablesRules::Command &)> failing = [](const auto &) { return 0; };
  // Called after each command, with the tables as it left them.
  std::function<void(const IptablesRules::Command &)> after = [](const auto &) {};

  IptablesRules::Runner runner() {
    return [this](const IptablesRules::Command &c) {
      ++runs;
      const bool restore = IptablesRules::isRestore(c);
      const int status = failing(c) != 0 ? 1 : restore ? runRestore(c) : run(c);
      after(c);
      return status;
    };
  }

  // The programs run so far.
  int runs = 0;

  // Whether a new outbound flow of `program`'s family meets the filter's
  // queue or the hold in mangle OUTPUT before it could leave unjudged.
  bool newFlowsJudged(const std::string &program) const {
    for (const std::string &rule : rulesOf(program, "mangle", "OUTPUT")) {
      const std::string target = rule.substr(rule.rfind(' ') + 1);
      const auto &rules = rulesOf(program, "mangle", target);
      const auto has = [&](const std::string &wanted) {
        return std::find(rules.begin(), rules.end(), wanted) != rules.end();
      };
      if ((target == "sievelark-out" && has("-m conntrack --ctstate NEW -j sievelark-queue-out")) ||
          (target == "sievelark-hold" &&
           has("! -o lo -m connmark ! --mark 0x10000000/0x30000000 -j DROP"))) {
        return true;
      }
    }
    return false;
  }

  const std::vector<std::string> &rulesOf(const std::string &program, const std::string &table,
                                          const std::string &chain) const {
    static const std::vector<std::string> none;
    const auto found = chains_.find(program + " " + table + " " + chain);
    return found == chains_.end() ? none : found->second;
  }

  // The chains of ours that stand, in every table of both families.
  std::vector<std::string> ourChains() const {
    std::vector<std::string> out;
    for (const auto &[name, rules] : chains_) {
      if (name.find(" sievelark-") != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  }

private:
  int runRestore(const IptablesRules::Command &c) {
    const std::string program = c[0].substr(0, c[0].size() - std::string("-restore").size());
    const auto before = chains_;
    std::istringstream input(c.back());
    std::string line;
    std::string table;
    const auto fail = [&] {
      chains_ = before;
      return 1;
    };
    while (std::getline(input, line)) {
      if (line.starts_with("*")) {
        table = line.substr(1);
        continue;
      }
      if (line == "COMMIT") {
        continue;
      }
      IptablesRules::Command command = {program, "-w", "-t", table};
      if (line.starts_with(":")) {
        const std::string chain = line.substr(1, line.find(' ') - 1);
        command.insert(command.end(), {"-N", chain});
        if (failing(command) != 0) {
          return fail();
        }
        chains_[program + " " + table + " " + chain].clear();
        continue;
      }
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        command.push_back(word);
      }
      if (failing(command) != 0 || run(command) != 0) {
        return fail();
      }
    }
    return 0;
  }

  int run(const IptablesRules::Command &c) {
    const std::string program = c[0];
    const std::string table = c[3];
    const std::string &op = c[4];
    const std::string key = program + " " + table + " " + c[5];
    const bool builtin = c[5] == "OUTPUT" || c[5] == "INPUT" || c[5] == "POSTROUTING";
    if (builtin) {
      chains_.try_emplace(key);
    }
    const auto chain = chains_.find(key);
    if (op == "-N") {
      return chains_.try_emplace(key).second ? 0 : 1;
    }
    if (chain == chains_.end()) {
      return 1;
    }
    std::vector<std::string> &rules = chain->second;
    if (op == "-F") {
      rules.clear();
      return 0;
    }
    if (op == "-X") {
      if (!rules.empty() || jumpedTo(program, table, c[5])) {
        return 1;
      }
      chains_.erase(chain);
      return 0;
    }
    std::string rule;
    for (std::size_t i = op == "-I" ? 7 : 6; i < c.size(); ++i) {
      rule += (rule.empty() ? "" : " ") + c[i];
    }
    const auto at = std::find(rules.begin(), rules.end(), rule);
    if (op == "-C") {
      return at == rules.end() ? 1 : 0;
    }
    if (op == "-D") {
      if (at == rules.end()) {
        return 1;
      }
      rules.erase(at);
      return 0;
    }
    const std::string target = rule.substr(rule.rfind(' ') + 1);
    if (target.starts_with("sievelark-") &&
        !chains_.contains(program + " " + table + " " + target)) {
      return 1;
    }
    rules.insert(op == "-I" ? rules.begin() + (std::stoi(c[6]) - 1) : rules.end(), rule);
    return 0;
  }

  bool jumpedTo(const std::string &program, const std::string &table,
                const std::string &chain) const {
    const std::string prefix = program + " " + table + " ";
    for (const auto &[name, rules] : chains_) {
      for (const std::string &rule : rules) {
        if (name.starts_with(prefix) && rule.ends_with("-j " + chain)) {
          return true;
        }
      }
    }
    return false;
  }

  std::map<std::string, std::vector<std::string>> chains_;
};

std::string joined(const IptablesRules::Command &c) {
  std::string text;
  for (const auto &part : c) {
    text += (text.empty() ? "" : " ") + part;
  }
  return text;
}

// A filter that crashed left its rules, which drop new flows while no one
// reads its queues. The next start replaces them under a hold: at no
// command of it, nor after it fails, does a new flow leave unjudged; once
// a start succeeds only its rules stand, and removal leaves nothing of
// ours, however many starts failed before.
TEST(IptablesRulesTest, ARestartOverACrashedFiltersRulesNeverLetsANewFlowPassUnjudged) {
  IptablesRules::Settings settings;
  settings.queueCount = 4;
  settings.accountQueueCount = IptablesRules::maxLanes;
  const auto start = IptablesRules::startCommands(settings, false);
  const std::size_t firstRule = static_cast<std::size_t>(
      std::find_if(start.begin(), start.end(), [](const auto &c) { return c[4] == "-A"; }) -
      start.begin());
  struct Case {
    const char *name;
    // The start commands (IPv4) that fail in the restarts before the last.
    std::vector<std::size_t> failing;
  };
  const Case cases[] = {
      {"a restart that succeeds", {}},
      {"its first rule fails", {firstRule}},
      {"a rule midway fails", {start.size() / 2}},
      {"the last jump fails", {start.size() - 1}},
      {"twenty starts fail", std::vector<std::size_t>(20, start.size() / 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NetfilterTables tables;
    ASSERT_EQ(IptablesRules::apply(settings, tables.runner()), std::nullopt);
    std::vector<std::string> unjudged;
    tables.after = [&](const IptablesRules::Command &command) {
      for (const std::string program : {"iptables", "ip6tables"}) {
        if (!tables.newFlowsJudged(program)) {
          unjudged.push_back(program + " after: " + joined(command));
        }
      }
    };
    for (const std::size_t failing : c.failing) {
      tables.failing = [&](const IptablesRules::Command &command) {
        return command == start[failing] ? 1 : 0;
      };
      EXPECT_NE(IptablesRules::apply(settings, tables.runner()), std::nullopt);
    }
    tables.failing = [](const auto &) { return 0; };
    EXPECT_EQ(IptablesRules::apply(settings, tables.runner()), std::nullopt);
    EXPECT_EQ(unjudged, std::vector<std::string>{});
    for (const std::string program : {"iptables", "ip6tables"}) {
      EXPECT_EQ(tables.rulesOf(program, "mangle", "OUTPUT"),
                std::vector<std::string>{"-j sievelark-out"});
      EXPECT_EQ(tables.rulesOf(program, "mangle", "sievelark-hold"), std::vector<std::string>{});
    }
    tables.after = [](const auto &) {};
    IptablesRules::remove(settings, tables.runner());
    EXPECT_EQ(tables.ourChains(), std::vector<std::string>{});
  }
}

// Under load every program run waits its turn for the processor, and new
// flows are held while a start runs: a restart over a crashed filter's
// rules runs as many programs with a hundred rules as with ten, and the
// same few whatever number of queues and lanes it feeds.
TEST(IptablesRulesTest, ARestartRunsTheSameFewProgramsHoweverManyItsRules) {
  struct Case {
    const char *name;
    std::uint16_t queueCount;
    std::uint16_t lanes;
  };
  const Case cases[] = {
      {"one queue, no lanes", 1, 0},
      {"a queue per CPU of a small machine and every lane", 4, IptablesRules::maxLanes},
      {"a queue per CPU of a large one and every lane", 64, IptablesRules::maxLanes},
  };
  std::vector<int> runs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IptablesRules::Settings settings;
    settings.queueCount = c.queueCount;
    settings.accountQueueCount = c.lanes;
    NetfilterTables tables;
    // What a filter killed once its rules stood leaves.
    ASSERT_EQ(IptablesRules::apply(settings, tables.runner()), std::nullopt);
    tables.runs = 0;
    ASSERT_EQ(IptablesRules::apply(settings, tables.runner()), std::nullopt);
    runs.push_back(tables.runs);
    EXPECT_LE(tables.runs, 40) << "programs run by one restart";
  }
  EXPECT_EQ(runs, std::vector<int>(std::size(cases), runs.front()));
}

TEST(IptablesRulesTest, StartReplacesOurRulesAndStopRemovesExactlyThem) {
  std::vector<IptablesRules::Command> ran;
  std::optional<IptablesRules::Command> failing;
  const auto runner = [&](const IptablesRules::Command &c) {
    ran.push_back(c);
    // Removing or checking what is not there fails, as iptables does.
    if (!IptablesRules::isRestore(c) &&
        (c[4] == "-D" || c[4] == "-F" || c[4] == "-X" || c[4] == "-C")) {
      return 1;
    }
    return c == failing ? 1 : 0;
  };
  const IptablesRules::Settings settings;
  EXPECT_EQ(IptablesRules::apply(settings, runner), std::nullopt);
  const auto v4 = IptablesRules::startCommands(settings, false);
  // The hold first, then the leftovers' jumps removed, ours made in one
  // restore (its chains emptied or made, the jumps last), and the hold
  // released.
  const auto removal = IptablesRules::removeCommands(settings, false);
  std::vector<IptablesRules::Command> jumps;
  std::copy_if(removal.begin(), removal.end(), std::back_inserter(jumps),
               [](const auto &c) { return c[4] == "-D"; });
  const auto restore = IptablesRules::restoreCommand(settings, false);
  std::vector<IptablesRules::Command> expected = IptablesRules::holdCommands(settings, false);
  for (const auto &part : {jumps, {restore}, IptablesRules::releaseCommands(false)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  std::vector<IptablesRules::Command> made;
  std::copy_if(ran.begin(), ran.end(), std::back_inserter(made),
               [](const auto &c) { return IptablesRules::isRestore(c) || c[4] != "-C"; });
  ASSERT_GE(made.size(), expected.size());
  EXPECT_EQ(std::vector(made.begin(), made.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(v4.back()[4], "-I");

  ran.clear();
  IptablesRules::remove(settings, runner);
  for (const auto &c : ran) {
    EXPECT_TRUE(c[4] == "-D" || c[4] == "-F" || c[4] == "-X");
    EXPECT_TRUE(c.back().starts_with("sievelark-")) << c.back();
  }

  // A failing IPv4 restore fails the start and takes back whatever stands;
  // the hold stays.
  ran.clear();
  failing = restore;
  EXPECT_NE(IptablesRules::apply(settings, runner), std::nullopt);
  EXPECT_EQ(std::vector(ran.end() - static_cast<long>(removal.size()), ran.end()), removal);
}

// The rules of `chain` (mangle) that start commands append, their text from
// the chain's name on.
std::vector<std::string> rulesOf(const IptablesRules::Settings &settings, bool ipv6,
                                 const std::string &chain) {
  std::vector<std::string> out;
  for (const auto &command : IptablesRules::startCommands(settings, ipv6)) {
    const std::string text = joined(command);
    const std::string appended = "-t mangle -A " + chain + " ";
    if (const auto at = text.find(appended); at != std::string::npos) {
      out.push_back(text.substr(at + appended.size()));
    }
  }
  return out;
}

// What leaves and comes back is sent to the queue chains, which choose the
// queue: a person's lane by the connection's lane bits, else the system's
// queues spread by CPU; held data of the system's peeked flows to the first.
// No queue is ever bypassed.
TEST(IptablesRulesTest, EachLaneHasAQueueOfItsOwnAndTheSystemsAreSpreadByCpu) {
  struct Case {
    std::uint16_t queueCount;
    std::uint16_t lanes;
    std::string spread;
  };
  const Case cases[] = {
      {1, 0, "-j NFQUEUE --queue-num 4217"},
      {4, 2, "-j NFQUEUE --queue-balance 4217:4220 --queue-cpu-fanout"},
  };
  for (const auto &c : cases) {
    IptablesRules::Settings settings;
    settings.queueCount = c.queueCount;
    settings.accountQueueCount = c.lanes;
    for (const bool ipv6 : {false, true}) {
      const std::string notPeeked = "-m mark ! --mark 0x30000000/0x30000000 ";
      const std::string replies = "-m conntrack --ctstate ESTABLISHED --ctdir REPLY ";
      const std::string udpQuestions = "-p udp --dport 53 -j sievelark-queue-out";
      const std::string tcpQuestions = "-p tcp --dport 53 -m connbytes --connbytes 0:65536 "
                                       "--connbytes-dir original --connbytes-mode bytes "
                                       "-j sievelark-queue-out";
      const std::vector<std::string> queuedOut = {
          // Every question leaving for a server's port 53, and a stream's
          // first bytes, loopback's first; a peeked flow's come with its
          // held bytes.
          "-o lo " + udpQuestions,
          "-o lo " + tcpQuestions,
          notPeeked + udpQuestions,
          notPeeked + tcpQuestions,
          "-m mark --mark 0x30000000/0x30000000 -j sievelark-held",
          "-m conntrack --ctstate NEW -j sievelark-queue-out",
      };
      std::vector<std::string> out;
      for (const auto &rule : rulesOf(settings, ipv6, "sievelark-out")) {
        if (rule.find("-j sievelark-") != std::string::npos) {
          out.push_back(rule);
        }
      }
      EXPECT_EQ(out, queuedOut);
      // Only what comes back on a flow this machine opened; of a TCP stream
      // from port 53 only its first bytes.
      EXPECT_EQ(
          rulesOf(settings, ipv6, "sievelark-in"),
          (std::vector<std::string>{"-p udp --sport 53 " + replies + "-j sievelark-queue-in",
                                    "-p tcp --sport 53 " + replies +
                                        "-m connbytes --connbytes 0:65536 --connbytes-dir reply "
                                        "--connbytes-mode bytes -j sievelark-queue-in"}));
      std::vector<std::string> lanes;
      for (std::uint16_t lane = 0; lane < c.lanes; ++lane) {
        lanes.push_back("-m connmark --mark 0x" + std::to_string(lane + 1) +
                        "000000/0xf000000 -j NFQUEUE --queue-num " + std::to_string(4281 + lane));
      }
      const auto then = [&](std::vector<std::string> first, const std::string &last) {
        first.push_back(last);
        return first;
      };
      // The system's packets go on at the first rule, past no lane's.
      const auto systemFirst = [&](const std::string &system) {
        auto rules = then(lanes, system);
        if (c.lanes > 0) {
          rules.insert(rules.begin(), "-m connmark --mark 0x0/0xf000000 " + system);
        }
        return rules;
      };
      auto queueOut = systemFirst(c.spread);
      queueOut.insert(queueOut.begin(), "-j sievelark-accounts");
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-queue-out"), queueOut);
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-queue-in"), systemFirst(c.spread));
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-held"),
                systemFirst("-j NFQUEUE --queue-num 4217"));
      // A person's sender of no placed account shares the last lane, never
      // the system's queues; the system's accounts and nobody stay there.
      std::vector<std::string> unplaced;
      if (c.lanes > 0) {
        unplaced.push_back("-m owner --uid-owner 0-999 -j RETURN");
      }
      for (const std::string ids : {"1000-60000", "65536-4294967294"}) {
        if (c.lanes > 0) {
          unplaced.push_back("-m owner --uid-owner " + ids + " -j CONNMARK --set-xmark 0x" +
                             std::to_string(c.lanes) + "000000/0xf000000");
        }
      }
      EXPECT_EQ(rulesOf(settings, ipv6, "sievelark-accounts"), unplaced);
      for (const auto &command : IptablesRules::startCommands(settings, ipv6)) {
        EXPECT_EQ(joined(command).find("bypass"), std::string::npos) << joined(command);
      }
    }
  }
  // An account's lane, set by its sockets' owner as they send.
  IptablesRules::Settings settings;
  settings.accountQueueCount = 3;
  EXPECT_EQ(joined(IptablesRules::accountCommand(settings, false, 1001, 2, true)),
            "iptables -w -t mangle -A sievelark-accounts -m owner --uid-owner 1001 -j CONNMARK "
            "--set-xmark 0x3000000/0xf000000");
  EXPECT_EQ(joined(IptablesRules::accountCommand(settings, true, 1001, 2, false)),
            "ip6tables -w -t mangle -D sievelark-accounts -m owner --uid-owner 1001 -j CONNMARK "
            "--set-xmark 0x3000000/0xf000000");
}

// Which accounts are persons is the caller's: the system's below the first
// leave the persons' lanes at once, and persons of no placed account share
// the last.
TEST(IptablesRulesTest, ThePersonsAccountsAreTheCallers) {
  IptablesRules::Settings settings;
  settings.accountQueueCount = 2;
  settings.firstPerson = 2000;
  settings.lastPerson = 3000;
  EXPECT_EQ(rulesOf(settings, false, "sievelark-accounts"),
            (std::vector<std::string>{
                "-m owner --uid-owner 0-1999 -j RETURN",
                "-m owner --uid-owner 2000-3000 -j CONNMARK --set-xmark 0x2000000/0xf000000",
                "-m owner --uid-owner 65536-4294967294 -j CONNMARK --set-xmark "
                "0x2000000/0xf000000"}));
}

} // namespace
} // namespace qm::platform

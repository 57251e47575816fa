#include "platform/linux/IptablesRules.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {
namespace {

// The tables of both families as iptables keeps them, as far as our
// commands go: each chain a list of rules, each rule its text after the
// chain's name. A command fails as iptables fails it (a chain made twice,
// a rule not there, a chain deleted while it has rules or is jumped to).
class NetfilterTables {
public:
  // Run before each command; a non-zero answer fails it untried.
  std::function<int(const IptablesRules::Command &)> failing = [](const auto &) { return 0; };
  // Called after each command, with the tables as it left them.
  std::function<void(const IptablesRules::Command &)> after = [](const auto &) {};

  IptablesRules::Runner runner() {
    return [this](const IptablesRules::Command &c) {
      const int status = failing(c) != 0 ? 1 : run(c);
      after(c);
      return status;
    };
  }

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

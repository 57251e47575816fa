// Reads one status reply on standard input and decodes it with the app's own
// status reader; prints what the app took from it as one JSON line. Exits 1
// when the app cannot read the reply at all.
//
//   qm-status-decoder < reply
#include "app/device-setup/BlockingStatus.h"

#include <iostream>
#include <iterator>
#include <string>

int main() {
  using namespace qm;
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  const auto reply = json::parse(text);
  if (!reply) {
    std::cerr << "not JSON\n";
    return 1;
  }
  try {
    const auto status = BlockingStatus::decode(*reply);
    json::Json reminders = json::Json::array();
    for (const auto &reminder : status.pendingReminders) {
      reminders.push_back(reminder.eventId);
    }
    std::cout << json::compact(json::Json{{"blocking", status.blocking},
                                          {"energy", status.energy},
                                          {"blocked_domains", status.blockedDomains},
                                          {"auth_token", status.authToken.value_or("")},
                                          {"has_removal", status.removal.has_value()},
                                          {"reminders", reminders},
                                          {"ignored", status.ignoredMembers}})
              << "\n";
  } catch (const json::DecodeError &error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}

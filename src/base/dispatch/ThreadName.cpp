#include "base/dispatch/ThreadName.h"

#include <pthread.h>

namespace qm::dispatch::detail {

namespace {
constexpr std::size_t maxThreadNameLength = 15;
}

std::string shortThreadName(const std::string &queueName) {
  std::string name = queueName;
  while (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    name = name.substr(dot + 1);
  }
  if (name.empty()) {
    name = "queue";
  }
  return name.substr(0, maxThreadNameLength);
}

void nameCurrentThread(const std::string &queueName) {
  // A thread without its name still works; the name only helps debugging.
  pthread_setname_np(pthread_self(), shortThreadName(queueName).c_str());
}

} // namespace qm::dispatch::detail

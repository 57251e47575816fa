#pragma once

#include <string>

namespace qm::dispatch::detail {

// Linux limits thread names to 15 characters, so threads carry the last
// dotted component of their queue's name, cut to fit.
std::string shortThreadName(const std::string &queueName);
void nameCurrentThread(const std::string &queueName);

} // namespace qm::dispatch::detail

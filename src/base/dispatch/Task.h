#pragma once

#include <functional>

namespace qm::dispatch {

using Task = std::function<void()>;

} // namespace qm::dispatch

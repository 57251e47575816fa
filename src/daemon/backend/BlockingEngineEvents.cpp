// Server events in the engine.
#include "daemon/core/BlockingEngine.h"

namespace qm {

// Opens no stream yet: until pushed frames are handled, the 30 s poll alone
// keeps the state current.
void BlockingEngine::startSSE() {}

} // namespace qm

// App auto-track sessions in the engine.
#include "daemon/core/BlockingEngine.h"

namespace qm {

// Does nothing yet: app auto-track sessions are not opened so far.
void BlockingEngine::autoTrackTick() {}

// Does nothing yet: no local app session exists to compare with the frame.
void BlockingEngine::reconcileAppSessionMembership(const BlockingStateData &,
                                                   std::optional<double>) {}

// Does nothing yet: server sessions of this device are adopted once app
// auto-track lands.
void BlockingEngine::reconcileOrphanedAppSessions(const BlockingStateData &) {}

} // namespace qm

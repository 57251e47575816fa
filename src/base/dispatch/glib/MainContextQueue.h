#pragma once

#include "base/dispatch/SerialQueue.h"

#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;

namespace qm::dispatch {

// A serial queue whose work runs inside a GLib main context, on whichever
// thread iterates that context (for the app: the main loop's thread). Toolkit
// code hops back to its thread through one of these, so every result lands
// where the toolkit may be touched.
//
// Work posted with async() runs in posting order; asyncAfter() uses the
// context's monotonic clock, the one that stops while the machine sleeps.
// Ready work still queued when the queue goes away is run; delayed work not
// yet due is dropped. sync() from another thread waits until the context is
// iterated, so it must not be used while nothing iterates the context.
class MainContextQueue {
public:
  // The context is referenced for the queue's life; null means the default
  // (main) context.
  static std::shared_ptr<SerialQueue> create(std::string name, GMainContext *context = nullptr);
};

} // namespace qm::dispatch

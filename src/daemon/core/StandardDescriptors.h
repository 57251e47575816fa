#pragma once

namespace qm::StandardDescriptors {

// A process started with fd 0, 1 or 2 closed hands those numbers to the next
// open: a log file could become "stderr", or a socket "stdin". Opens /dev/null
// on each of them that is closed. Call before anything else opens a file.
void openNullOnClosed();

// `fd` itself when it is above 2, otherwise a close-on-exec duplicate above 2
// (and `fd` is closed); -1 when no duplicate can be made.
int movedAbove(int fd);

// Points fd 1 and fd 2 at /dev/null. Unlike closing them, this never frees
// the numbers for another thread's next open.
void nullOverOutputs();

} // namespace qm::StandardDescriptors

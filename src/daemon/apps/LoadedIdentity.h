#pragma once

#include "platform/FileSample.h"

namespace qm::AppKillEnforcer {

// Whether a running file is a listed program by what it loads, from its sample
// alone (its pages drawn and numbered as PageSample draws them): its loadable
// segments hold as many bytes each as the program's, and more of its sampled
// pages hold the program's data than hold other bytes: at least
// `minMatchedDataPages` of them (as many as the program has pages of data,
// where it has fewer), or some with none differing. Pages of zeros the
// program also has tell nothing: any file can hold them. So bytes appended, cut
// from its end or its section table, or in padding no segment loads leave a
// copy the program, and so does a change in a few pages; a copy changed in most
// of its pages is another program. A program known by its digest alone takes
// nothing.
//
// A program that carries a payload past its own end (more than
// PageSample::minSampledTailBytes appended after its segments and table of
// sections, as a launcher carries its real program) is that payload as much
// as its launcher, which many other programs share: a file is taken as it
// only when, by the same rule, its sampled tail pages (by offset from where
// the segments end) that fall within the program's payload hold it too.
// Tail pages outside the payload (the launcher's own sections, bytes
// appended after it) tell nothing.
inline constexpr int minMatchedDataPages = 3;
bool takenAsProgram(const platform::ContentShape &program, const platform::FileSample &sample);

} // namespace qm::AppKillEnforcer

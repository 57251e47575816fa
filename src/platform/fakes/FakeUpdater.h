/*
 * Holds the automatic-check setting in a plain field and counts the checks asked for, without
 * running any.
 */
#pragma once

#include "platform/Updater.h"

namespace qm::platform {

class FakeUpdater : public Updater {
public:
  bool automaticallyChecksForUpdates() const override { return automaticChecks; }
  void setAutomaticallyChecksForUpdates(bool on) override { automaticChecks = on; }
  void checkForUpdates() override { ++checks; }

  bool automaticChecks = false;
  int checks = 0;
};

} // namespace qm::platform

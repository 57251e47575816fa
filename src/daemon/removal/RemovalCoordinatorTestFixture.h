/*
 * Sets up a dev coordinator whose files lie in a temporary folder and whose surroundings are
 * fakes. The constructor builds the publisher, env() wires the fields into the coordinator's
 * environment, and coordinator() creates it on first use. Publisher and coordinator queues run on
 * one manual executor, so nothing happens in the background: work proceeds when a test drains the
 * executor or advances it.
 */
#pragma once

#include "base/dispatch/ManualExecutor.h"
#include "daemon/dns/FilterStateWriter.h"
#include "daemon/removal/RemovalCoordinator.h"
#include "daemon/removal/RemovalCoordinatorTestFakes.h"
#include "daemon/removal/RemovalTestDir.h"
#include "platform/fakes/FakeCommandRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qm::testing {

// Seconds since the epoch at which the wall clock starts; planted markers use it as their commit
// time.
constexpr double kStart = 1767000000;

class RemovalCoordinatorTest : public ::testing::Test {
protected:
  RemovalCoordinatorTest() {
    std::filesystem::create_directories(stateDir);
    FilterStatePublisher::Environment publishing;
    publishing.leaseProvider = [] { return std::optional<FilterLease>(); };
    // State files are really written, so tests can check them on disk.
    publishing.writer = [](const files::Producer &text, const std::string &directory) {
      return FilterStateWriter::writeRuns(text, directory, [](std::string_view) {});
    };
    publishing.makeQueue = [this](const std::string &name) {
      return executor.makeSerialQueue(name);
    };
    publishing.log = [](std::string_view) {};
    publisher = FilterStatePublisher::create(std::move(publishing));
  }

  // Starts from the dev settings and replaces what would touch the real system. The engine,
  // spawner, command runner and publisher are copied at creation, whereas values read through a
  // lambda, such as backend, presence and wall, can be changed at any time.
  RemovalCoordinator::Env env() {
    auto env = RemovalCoordinator::Env::forMode(DaemonMode::dev);
    env.stateDir = stateDir;
    env.markerPath = markerPath;
    env.lockPath = stateDir + ".removal.lock";
    // The test's folders are under the shared /tmp.
    env.markerProtected = [this](const std::string &) { return markerProtected; };
    env.engine = engine;
    env.backend = [this] { return backend; };
    env.spawner = spawner;
    env.appPresence = [this](const std::optional<std::string> &) { return presence; };
    env.consoleUser = [this] { return consoleUser; };
    env.notifyCommands = commands;
    env.now = [this] { return wall; };
    env.log = [this](std::string_view line) { logs.emplace_back(line); };
    env.report = [this](std::string_view line) { reports.emplace_back(line); };
    env.peers = std::make_shared<AppPeerSightings>();
    env.enrollment = [] { return EnrollmentMarker::Status::enrolled; };
    env.elapsedNow = [this] { return elapsed; };
    env.awakeNow = [this] { return awake; };
    env.lenientServes = std::make_shared<LenientServeLedger>();
    env.publisher = publisher;
    env.queue = executor.makeSerialQueue(RemovalCoordinator::kQueueName);
    return env;
  }

  // Fields that env() copies must be set before the first call, or made must be reset so that the
  // next call builds a new coordinator.
  std::shared_ptr<RemovalCoordinator> coordinator() {
    if (!made) {
      made = RemovalCoordinator::create(env());
    }
    return made;
  }

  // A dev marker for ids 41 and 42, committed at kStart with no progress yet. Extra members go
  // before the closing brace and must begin with a comma.
  void plantMarker(const std::string &extra = "") {
    dir.write("Quillmarch.dev.removing",
              R"({"v":5,"flavour":"dev","phase":"committed","commitKind":"applied",)"
              R"("actionIds":[41,42],"commitAt":)" +
                  std::to_string(kStart) + R"(,"checkpoints":{},"acks":{})" + extra + "}");
  }

  // Reads the file afresh, so it shows what was persisted and not what a document in memory holds.
  // The marker has to exist and parse.
  RemovalMarkerDoc markerOnDisk() const {
    return RemovalMarkerDoc{*json::parse(RemovalTestDir::read(markerPath))};
  }

  // Counts lines that contain the text; a line counts once however often the text occurs in it.
  int countLogs(const std::vector<std::string> &lines, const std::string &part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto &line) {
      return line.find(part) != std::string::npos;
    }));
  }

  // Declared ahead of the paths because members are initialised in this order and stateDir is made
  // from it.
  RemovalTestDir dir;
  const std::string stateDir = dir.at("Quillmarch.dev");
  const std::string markerPath = stateDir + ".removing";
  double wall = kStart;
  double elapsed = 5000;
  double awake = 4000;
  // Advancing moves the three clocks together. A test that changes wall alone imitates someone
  // setting the system time.
  dispatch::ManualExecutor executor{[this](double seconds) {
    wall += seconds;
    elapsed += seconds;
    awake += seconds;
  }};
  std::shared_ptr<FilterStatePublisher> publisher;
  std::shared_ptr<FakeRemovalEngine> engine = std::make_shared<FakeRemovalEngine>();
  std::shared_ptr<FakeRemovalBackend> backend = std::make_shared<FakeRemovalBackend>();
  std::shared_ptr<FakeRemovalSpawner> spawner = std::make_shared<FakeRemovalSpawner>();
  std::shared_ptr<platform::FakeCommandRunner> commands =
      std::make_shared<platform::FakeCommandRunner>();
  AppPresence presence = AppPresence::present;
  bool markerProtected = true;
  std::optional<RemovalNotifier::ConsoleUser> consoleUser =
      RemovalNotifier::ConsoleUser{"ada", 1000, "/home/ada"};
  std::vector<std::string> logs;
  std::vector<std::string> reports;
  // Declared last, so the fixture lets go of the coordinator before the fields its callbacks read
  // are destroyed.
  std::shared_ptr<RemovalCoordinator> made;
};

} // namespace qm::testing

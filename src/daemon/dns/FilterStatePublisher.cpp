#include "daemon/dns/FilterStatePublisher.h"

#include "daemon/dns/FilterStateWriter.h"

namespace qm {
namespace {

std::mutex sharedLock;
std::shared_ptr<FilterStatePublisher> sharedPublisher;

// A text already whole, handed on in one run; it must outlive the write.
files::Producer wholeText(const std::string &text) {
  return [&text](const files::WriteRun &write) { write(text); };
}

} // namespace

FilterStatePublisher::Environment
FilterStatePublisher::productionEnvironment(std::shared_ptr<const platform::Clocks> clocks,
                                            log::Sink log) {
  Environment environment;
  environment.leaseProvider = [clocks] { return FilterLease::make(*clocks); };
  environment.writer = [log](const files::Producer &text, const std::string &directory) {
    return FilterStateWriter::writeRuns(text, directory, log);
  };
  // The lease's heartbeat holds its thread from the start: a lapsed lease
  // lets every flow through.
  environment.makeQueue = [](const std::string &name) {
    return dispatch::SerialQueue::createKept(name);
  };
  environment.log = std::move(log);
  return environment;
}

std::shared_ptr<FilterStatePublisher> FilterStatePublisher::create(Environment environment) {
  auto publisher = std::make_shared<FilterStatePublisher>(std::move(environment));
  publisher->self_ = publisher;
  return publisher;
}

FilterStatePublisher::FilterStatePublisher(Environment environment)
    : environment_(std::move(environment)) {
  if (!environment_.leaseProvider) {
    environment_.leaseProvider = [] { return std::optional<FilterLease>(); };
  }
  if (!environment_.writer) {
    environment_.writer = [log = environment_.log](const files::Producer &text,
                                                   const std::string &directory) {
      return FilterStateWriter::writeRuns(text, directory, log);
    };
  }
  if (!environment_.makeQueue) {
    environment_.makeQueue = [](const std::string &name) {
      return dispatch::SerialQueue::create(name);
    };
  }
}

std::shared_ptr<FilterStatePublisher> FilterStatePublisher::shared() {
  std::lock_guard guard(sharedLock);
  if (!sharedPublisher) {
    sharedPublisher = create(Environment{});
  }
  return sharedPublisher;
}

void FilterStatePublisher::installShared(std::shared_ptr<FilterStatePublisher> publisher) {
  std::lock_guard guard(sharedLock);
  sharedPublisher = std::move(publisher);
}

bool FilterStatePublisher::stampAndWrite(const FilterStateEncoding &encoding,
                                         const std::string &directory) {
  const std::optional<FilterLease> lease = environment_.leaseProvider();
  // The kept lists go to the file as they are: the text is never built whole.
  const bool written = environment_.writer(
      [&encoding, &lease](const files::WriteRun &write) {
        json::TextStream out(write);
        encoding.writeText(lease, out);
        out.flush();
      },
      directory);
  lastWriteLeased_ = written && lease.has_value();
  if (written) {
    lastLease_ = lease;
    if (!lease) {
      // The file is in place but unleased: the content filter enforces none
      // of it. That must not pass as a healthy write.
      environment_.log("ENFORCEMENT-HEALTH: filter_state written WITHOUT a lease (boot session "
                       "identifier unreadable) — the content filter enforces none of its rules");
    }
  }
  return written;
}

bool FilterStatePublisher::publish(const FilterState &state, const std::string &directory) {
  std::lock_guard guard(lock_);
  if (retired_) {
    const std::string text = json::compact(state.toJson());
    return environment_.writer(wholeText(text), directory);
  }
  FilterStateEncoding encoding(state);
  // Every poll publishes; an unchanged state is already on disk under a live
  // lease, which the heartbeat renews at its own cadence.
  if (timer_ && lastWriteLeased_ && last_ && last_->second == directory &&
      last_->first == encoding) {
    return true;
  }
  // Remembered before writing, so a failed write is retried by the heartbeat.
  last_.emplace(std::move(encoding), directory);
  return stampAndWrite(last_->first, last_->second);
}

bool FilterStatePublisher::heartbeat() {
  std::lock_guard guard(lock_);
  if (retired_ || !last_) {
    return false;
  }
  return stampAndWrite(last_->first, last_->second);
}

void FilterStatePublisher::heartbeatTick() {
  if (heartbeat()) {
    return;
  }
  bool remembered;
  {
    std::lock_guard guard(lock_);
    remembered = last_.has_value();
  }
  if (remembered) {
    environment_.log("ENFORCEMENT-HEALTH: filter lease heartbeat write FAILED; the content filter "
                     "keeps this daemon's last state while it lives, and fails open when the "
                     "lease lapses after its end");
  }
}

void FilterStatePublisher::startHeartbeat(double intervalSeconds) {
  std::lock_guard guard(lock_);
  if (timer_) {
    return; // the first call's interval stays in force
  }
  queue_ = environment_.makeQueue(kQueueName);
  timer_ = dispatch::Timer::repeating(queue_, intervalSeconds, [weak = self_] {
    if (auto publisher = weak.lock()) {
      publisher->heartbeatTick();
    }
  });
}

void FilterStatePublisher::retire() {
  std::lock_guard guard(lock_);
  retired_ = true;
  last_.reset();
  lastLease_.reset();
  lastWriteLeased_ = false;
}

bool FilterStatePublisher::publishEmptyTerminal(const std::string &directory) {
  std::lock_guard guard(lock_);
  retired_ = true;
  last_.reset();
  lastLease_.reset();
  lastWriteLeased_ = false;
  const std::string text = json::compact(FilterStateWriter::emptyTerminal().toJson());
  const bool written = environment_.writer(wholeText(text), directory);
  if (written) {
    // Nothing renews the terminal state: nothing is left beside it.
    FilterStateWriter::dropSpare(directory);
  }
  return written;
}

std::optional<FilterLease> FilterStatePublisher::lastLease() const {
  std::lock_guard guard(lock_);
  return lastLease_;
}

} // namespace qm

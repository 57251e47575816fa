#include "content-filter/FilterStateLoader.h"

#include <filesystem>
#include <utility>

namespace qm {

std::shared_ptr<FilterStateLoader>
FilterStateLoader::create(std::string path, FilterEnforcementReader::Options options,
                          Executor decodeElsewhere, std::shared_ptr<platform::FileWatch> fileWatch,
                          std::shared_ptr<const platform::Clocks> clocks) {
  auto loader = std::shared_ptr<FilterStateLoader>(
      new FilterStateLoader(std::move(path), options, std::move(decodeElsewhere)));
  if (fileWatch && clocks) {
    loader->watch_ = FilterStateWatch::create(
        std::move(fileWatch), std::filesystem::path(loader->path_).parent_path().string(),
        std::move(clocks), loader->decodeElsewhere_, [weakLoader = std::weak_ptr(loader)] {
          if (const auto self = weakLoader.lock()) {
            self->folderChanged();
          }
        });
  }
  return loader;
}

FilterStateLoader::FilterStateLoader(std::string path, FilterEnforcementReader::Options options,
                                     Executor decodeElsewhere)
    : path_(std::move(path)), options_(options), decodeElsewhere_(std::move(decodeElsewhere)) {}

FilterStateLoader::Current FilterStateLoader::current() {
  const auto probed = FilterEnforcementReader::probe(path_, options_);
  bool start = false;
  {
    std::lock_guard lock(lock_);
    if (probed.identity && (!decoded_ || decoded_->identity != probed.identity) && !decoding_) {
      decoding_ = true;
      start = true;
    }
  }
  if (start) {
    // No decode had taken the change up: either no watch stands or its event
    // is on the way. Look at the watch again, at most once a second.
    if (watch_) {
      watch_->doubt();
    }
    if (decodeElsewhere_) {
      decodeElsewhere_([self = shared_from_this()] { self->decode(); });
    } else {
      decode();
    }
  }
  std::lock_guard lock(lock_);
  if (probed.failure) {
    reported_ = FileState{probed.failure->kind, probed.failure->reason, std::nullopt};
  } else if (decoded_ && decoded_->identity == probed.identity) {
    reported_ = decoded_;
  }
  // Else the new file is still being read: the flow sees the state as it was.
  return {reported_, trusted_};
}

void FilterStateLoader::prime() {
  // Before the decode, so that a file replaced during it is not missed.
  if (watch_) {
    watch_->arm();
  }
  {
    std::lock_guard lock(lock_);
    if (decoding_ || decoded_) {
      return;
    }
    decoding_ = true;
  }
  decode();
}

bool FilterStateLoader::watching() const { return watch_ && watch_->watching(); }

void FilterStateLoader::folderChanged() {
  {
    std::lock_guard lock(lock_);
    if (decoding_) {
      again_ = true;
      return;
    }
    decoding_ = true;
  }
  decode();
}

void FilterStateLoader::decode() {
  while (decodeOnce()) {
  }
}

bool FilterStateLoader::decodeOnce() {
  // Events come for every entry of the folder: a file already decoded is not
  // read again.
  const auto probed = FilterEnforcementReader::probe(path_, options_);
  {
    std::lock_guard lock(lock_);
    if (probed.identity && decoded_ && decoded_->identity == probed.identity) {
      decoding_ = std::exchange(again_, false);
      return decoding_;
    }
  }
  auto read = FilterEnforcementReader::readTrustedBytes(path_, options_);
  FileState state{FilterStateRead::Kind::ok, {}, read.identity};
  std::shared_ptr<const FilterRules> rules;
  bool renewal = false;
  if (read.failure) {
    state.kind = read.failure->kind;
    state.reason = read.failure->reason;
  } else if (auto change =
                 source_ ? LeaseOnlyChange::compare(source_->bytes, source_->layout, read.bytes)
                         : std::nullopt) {
    rules = FilterRules::withLease(*source_->rules, change->lease);
    source_ = Source{std::move(read.bytes), std::move(change->layout), rules};
    renewal = true;
  } else if (auto decoded = FilterEnforcementState::decodeTrusted(read.bytes)) {
    rules = FilterRules::prepare(std::move(*decoded));
    auto layout = LeaseOnlyChange::scan(read.bytes);
    if (layout) {
      source_ = Source{std::move(read.bytes), std::move(*layout), rules};
    } else {
      source_.reset();
    }
  } else {
    state.kind = FilterStateRead::Kind::corrupt;
  }

  std::shared_ptr<const FilterRules> replaced;
  bool again = false;
  {
    std::lock_guard lock(lock_);
    // In the same step as the new rules: a flow that finds the file changed
    // again from here on starts the next decode itself.
    again = decoding_ = std::exchange(again_, false);
    if (read.identity) {
      decoded_ = std::move(state);
    }
    if (rules) {
      replaced = std::exchange(trusted_, std::move(rules));
      ++(renewal ? leaseRenewals_ : fullDecodes_);
    }
  }
  // Freeing a hundred thousand names takes milliseconds: never under the
  // lock, and never on a flow's thread. Rules held elsewhere (copied under
  // the lock, so counted by now) wait here until the holder lets go; only
  // those held by this list alone go now. A renewal's lists are the same
  // ones, still in force. What is left of the replaced rules is a lease.
  if (replaced && !renewal) {
    retired_.push_back(replaced->lists);
  }
  replaced.reset();
  std::erase_if(retired_, [](const auto &lists) { return lists.use_count() == 1; });
  return again;
}

std::size_t FilterStateLoader::fullDecodes() const {
  std::lock_guard lock(lock_);
  return fullDecodes_;
}

std::size_t FilterStateLoader::leaseRenewals() const {
  std::lock_guard lock(lock_);
  return leaseRenewals_;
}

} // namespace qm

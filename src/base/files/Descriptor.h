#pragma once

// The one owner of an open descriptor: it closes what it holds exactly once,
// when it goes or is given another, and can be moved but never copied, so two
// owners never close one number (the second close could hit a descriptor a
// thread has opened since under the same number).
namespace qm::files {

class Descriptor {
public:
  Descriptor() noexcept = default;
  // Takes `fd`; a negative one (a failed open) makes an empty owner.
  explicit Descriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept;
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor();

  // The number, or -1 when it holds none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Hands the number on to a caller that closes it; the owner is left empty.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds and takes `fd` in its place. Neither this nor the
  // owner's end changes errno.
  void reset(int fd = -1) noexcept;
  // Closes what it holds now, for a caller that wants the outcome: 0, or the
  // errno of the close (EIO or ENOSPC say data written through it is lost).
  // The number is given up either way, as the kernel does.
  int close() noexcept;

private:
  int fd_ = -1;
};

} // namespace qm::files

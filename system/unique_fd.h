// UniqueFd: sole owner of a POSIX file descriptor.

#ifndef ZEMB_SYSTEM_UNIQUE_FD_H_
#define ZEMB_SYSTEM_UNIQUE_FD_H_

#include <utility>

#include "system/direct_calls.h"

namespace zemb {

// Move-only: a descriptor has exactly one owner, and moving steals it. -1 is
// empty. The destructor closes without retrying EINTR: on Linux the
// descriptor is released even when close() reports EINTR, and a retry could
// close a descriptor another thread has just been given.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) DirectClose(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zemb

#endif  // ZEMB_SYSTEM_UNIQUE_FD_H_

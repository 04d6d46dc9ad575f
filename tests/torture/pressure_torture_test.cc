// zemb under memory pressure and with threads that cannot be started: it
// gives the full report, or one line on standard error and status 1, and
// never dies by a signal or hangs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::ScopedTempTree;

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status, or the signal when !exited
  bool hung = false;
  std::string out;
  std::string err;
};

// Runs zemb --json |dir| with an address-space limit of |limit| bytes (0:
// none) and |env| added, collecting both outputs. A child still running
// after two minutes is killed and counts as hung: that only catches
// hangs, the runs take well under a second.
Outcome RunZembJson(const std::string& dir, rlim_t limit,
                    const std::vector<std::string>& env) {
  Outcome result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (limit != 0) {
      struct rlimit rl = {limit, limit};
      ::setrlimit(RLIMIT_AS, &rl);
    }
    const char* argv[] = {ZEMB_BINARY, "--json", dir.c_str(), nullptr};
    ::execv(ZEMB_BINARY, const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

// The JSON document without the walk's wall-clock seconds.
std::string WithoutSeconds(std::string json) {
  for (std::size_t at; (at = json.find("\"seconds\"")) != std::string::npos;) {
    std::size_t end = json.find_first_of(",}", at);
    json.erase(at, end - at);
  }
  return json;
}

class PressureTortureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 40; ++d) {
      for (int f = 0; f < 25; ++f) {
        tree_.File("t/d" + std::to_string(d) + "/s" + std::to_string(d % 3) +
                       "/f" + std::to_string(f) + (f % 2 ? ".c" : ".txt"),
                   std::string(static_cast<std::size_t>(f + d), '\n') + "x");
      }
    }
    Outcome full = RunZembJson(tree_.Path("t"), 0, {});
    ASSERT_TRUE(full.exited && full.status == 0) << full.err;
    expected_ = WithoutSeconds(full.out);
  }
  ScopedTempTree tree_;
  std::string expected_;
};

TEST_F(PressureTortureTest, AddressSpaceLimitsGiveTheReportOrOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory: "
                  "no address-space limit leaves it room";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory: "
                  "no address-space limit leaves it room";
#endif
#endif
  constexpr rlim_t kMiB = 1 << 20;
  int reported = 0;
  int failed = 0;
  for (rlim_t limit : {4096 * kMiB, 1024 * kMiB, 400 * kMiB, 200 * kMiB,
                       150 * kMiB, 100 * kMiB, 70 * kMiB, 50 * kMiB,
                       40 * kMiB, 30 * kMiB, 24 * kMiB, 20 * kMiB, 16 * kMiB,
                       12 * kMiB, 10 * kMiB}) {
    SCOPED_TRACE("limit " + std::to_string(limit / kMiB) + " MiB");
    Outcome run = RunZembJson(tree_.Path("t"), limit, {});
    ASSERT_FALSE(run.hung);
    ASSERT_TRUE(run.exited) << "signal " << run.status << ": " << run.err;
    if (run.status == 0) {
      EXPECT_EQ(WithoutSeconds(run.out), expected_);
      EXPECT_EQ(run.err, "");
      ++reported;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");  // the document is written whole or not at all
      ASSERT_FALSE(run.err.empty());
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      ++failed;
    }
  }
  // The table starts from plenty. Where it becomes too little depends on
  // how many workers the machine gives the walk: on one processor the walk
  // fits in less than the program needs to load, so every limit the program
  // starts under may report; each is held to the same rule either way.
  EXPECT_GT(reported, 0);
  RecordProperty("reported", reported);
  RecordProperty("failed", failed);
}

TEST_F(PressureTortureTest, NoThreadCanBeStartedTheWalkRunsOnOne) {
  Outcome run = RunZembJson(
      tree_.Path("t"), 0,
      {std::string("LD_PRELOAD=") + ZEMB_FAULT_SHIM,
       "ZEMB_FAULT=pthread_create:1+:EAGAIN"});
  ASSERT_FALSE(run.hung);
  ASSERT_TRUE(run.exited) << "signal " << run.status << ": " << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutSeconds(run.out), expected_);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace zemb

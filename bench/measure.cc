// zemb_measure: runs one program and writes its wall seconds, CPU seconds
// (user + system, its waited-for descendants included), peak resident set
// in KiB (of the largest process among them) and exit status to REPORT.
//
//   zemb_measure REPORT PROGRAM [ARG...]
//
// run.py measures through this small launcher rather than from Python
// itself: a child keeps the peak resident set of the process it was forked
// from across exec, so a Python parent would add its own 15 MiB or so to
// every figure.

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  double start = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
    std::perror("zemb_measure");
    return 2;
  }
  double wall = Now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 2;
  std::fprintf(report, "%.6f %.6f %ld %d\n", wall,
               Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
               usage.ru_maxrss, code);
  return std::fclose(report) == 0 ? 0 : 2;
}

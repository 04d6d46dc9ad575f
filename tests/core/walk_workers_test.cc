#include "core/walk_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace zemb {
namespace {

// A tree of tasks: each task below |depth| queues |fan_out| more, and every
// task counts itself once.
struct Spread {
  WalkWorkers* workers = nullptr;
  int fan_out = 0;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
};

void SpreadTask(const WalkTask& task) {
  auto* spread = static_cast<Spread*>(task.context);
  spread->ran.fetch_add(1);
  if (task.begin == 0) return;
  for (int i = 0; i < spread->fan_out; ++i) {
    WalkTask next = task;
    next.begin = task.begin - 1;
    if (!spread->workers->TryPush(next)) spread->refused.fetch_add(1);
  }
}

// 1 + f + f^2 + ... + f^depth.
int TreeSize(int fan_out, int depth) {
  int size = 0;
  int level = 1;
  for (int d = 0; d <= depth; ++d, level *= fan_out) size += level;
  return size;
}

TEST(WalkWorkersTest, EveryTaskRunsOnceWhateverTheWorkers) {
  // No worker (as when no thread can start), one, and several.
  for (int max_workers : {0, 1, 6}) {
    SCOPED_TRACE(max_workers);
    Spread spread;
    spread.fan_out = 3;
    {
      WalkWorkers::Options options;
      options.max_workers = max_workers;
      WalkWorkers workers(options);
      spread.workers = &workers;
      WalkTask root;
      root.run = &SpreadTask;
      root.context = &spread;
      root.begin = 6;
      ASSERT_TRUE(workers.TryPush(root));
      workers.Finish();  // the calling thread runs what no worker takes
      EXPECT_LE(workers.started(), max_workers);
      EXPECT_EQ(spread.ran.load(), TreeSize(3, 6));
    }
    EXPECT_EQ(spread.refused.load(), 0);
  }
}

TEST(WalkWorkersTest, NothingQueuedStartsNoThread) {
  WalkWorkers::Options options;
  options.max_workers = 8;
  WalkWorkers workers(options);
  EXPECT_FALSE(workers.RunOne());
  workers.Finish();
  EXPECT_EQ(workers.started(), 0);
}

// A worker that gives up before its first task (its read buffer could not
// be had) takes none; the calling thread runs them.
TEST(WalkWorkersTest, WorkerThatCannotPrepareTakesNoTask) {
  Spread spread;
  spread.fan_out = 2;
  WalkWorkers::Options options;
  options.max_workers = 4;
  options.prepare = [](void*) { return false; };
  WalkWorkers workers(options);
  spread.workers = &workers;
  WalkTask root;
  root.run = &SpreadTask;
  root.context = &spread;
  root.begin = 5;
  ASSERT_TRUE(workers.TryPush(root));
  workers.Finish();
  EXPECT_EQ(spread.ran.load(), TreeSize(2, 5));
}

constexpr int kStockSize = 10000;

// Work kept outside the queue, for WalkWorkers::Options::fetch: |left|
// items, each taken by one call. Whoever takes the |target|th sets |done|.
struct Stock {
  WalkWorkers* workers = nullptr;
  std::atomic<int> left{0};
  std::atomic<int> taken{0};
  std::atomic<int> target{kStockSize};
  std::atomic<int> done{0};
};

bool TakeOne(void* context) {
  auto* stock = static_cast<Stock*>(context);
  int n = stock->left.load();
  do {
    if (n == 0) return false;
  } while (!stock->left.compare_exchange_weak(n, n - 1));
  if (stock->taken.fetch_add(1) + 1 == stock->target.load()) {
    stock->done.store(1);
    stock->workers->WakeCaller(&stock->done);
  }
  return true;
}

// Workers that fetch from |stock| once the queue is empty.
WalkWorkers::Options FetchingFrom(Stock* stock, int max_workers) {
  WalkWorkers::Options options;
  options.max_workers = max_workers;
  options.fetch = &TakeOne;
  options.fetch_context = stock;
  return options;
}

// A signal starts a worker for work the queue does not hold, and the
// workers take all of it, each item once, while the caller only waits.
TEST(WalkWorkersTest, SignalledWorkIsFetchedByWorkers) {
  Stock stock;
  const WalkWorkers::Options options = FetchingFrom(&stock, 3);
  WalkWorkers workers(options);
  stock.workers = &workers;
  workers.Signal();  // nothing to take yet: the worker it starts sleeps
  if (workers.started() == 0) {
    workers.Finish();
    GTEST_SKIP() << "no thread could be started here";
  }
  stock.left.store(kStockSize);
  workers.Signal();  // wakes the sleeping worker
  while (stock.done.load() == 0) workers.WaitAsCaller(stock.done, 0);
  workers.Finish();
  EXPECT_EQ(stock.taken.load(), kStockSize);
  EXPECT_EQ(stock.left.load(), 0);
  EXPECT_LE(workers.started(), 2);
}

// Tasks that each wait until |count| of them run at once (or |release|):
// queued one after another, each starts a worker of its own.
struct Gathering {
  std::atomic<int> running{0};
  std::atomic<int> count{0};
  std::atomic<bool> release{false};
};

// The task of a Gathering (WalkTask::context). It waits a long while at
// most, and then gives up for all, to fail rather than hang.
void Gather(const WalkTask& task) {
  auto* g = static_cast<Gathering*>(task.context);
  g->running.fetch_add(1);
  for (int i = 0;
       i < 3000 && g->running.load() < g->count.load() && !g->release.load();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g->release.store(true);
}

// One item at a time, over and over: each time the workers have all gone
// to sleep, or are on their way to it, when the signal comes. With every
// worker started a signal takes no lock; none may be lost (the caller
// never takes the item itself, so a lost one would leave it waiting).
TEST(WalkWorkersTest, NoSignalIsLostOnWorkersGoingToSleep) {
  Stock rounds;
  const WalkWorkers::Options options = FetchingFrom(&rounds, 3);
  WalkWorkers workers(options);
  rounds.workers = &workers;
  // Every worker started first, so that none is left to start and the
  // signals below take no lock.
  Gathering gathering;
  gathering.count.store(options.max_workers);
  WalkTask gather;
  gather.context = &gathering;
  gather.run = &Gather;
  for (int i = 0; i < options.max_workers; ++i) {
    ASSERT_TRUE(workers.TryPush(gather));
  }
  if (workers.started() < options.max_workers) {
    gathering.release.store(true);
    workers.Finish();
    GTEST_SKIP() << "not every thread could be started here";
  }
  while (gathering.running.load() < options.max_workers) {
    std::this_thread::yield();
  }
  constexpr int kRounds = 3000;
  for (int round = 1; round <= kRounds; ++round) {
    rounds.done.store(0);
    rounds.target.store(round);
    rounds.left.store(1);
    workers.Signal();
    // Slices of a second, so that a lost signal fails the test instead of
    // hanging it; an item is taken in microseconds.
    for (int slice = 0; rounds.done.load() == 0 && slice < 60; ++slice) {
      workers.WaitAsCaller(rounds.done, 1000 * 1000 * 1000);
    }
    ASSERT_EQ(rounds.done.load(), 1) << "round " << round << " was not taken";
  }
  workers.Finish();
  EXPECT_EQ(rounds.taken.load(), kRounds);
}

// Tasks queued in a burst while the one idle worker has been woken but not
// yet run: that worker takes one of them, and the others start workers of
// their own, so all run at once.
TEST(WalkWorkersTest, AWokenWorkerIsNotFreeForTheNextTask) {
  Stock stock;  // nothing to fetch: the first worker starts and sleeps
  const WalkWorkers::Options options = FetchingFrom(&stock, 3);
  WalkWorkers workers(options);
  stock.workers = &workers;
  workers.Signal();
  if (workers.started() == 0) {
    workers.Finish();
    GTEST_SKIP() << "no thread could be started here";
  }
  while (workers.idle() == 0) std::this_thread::yield();
  Gathering gathering;
  gathering.count.store(options.max_workers);
  WalkTask gather;
  gather.context = &gathering;
  gather.run = &Gather;
  for (int i = 0; i < options.max_workers; ++i) {
    ASSERT_TRUE(workers.TryPush(gather));
  }
  EXPECT_EQ(workers.started(), options.max_workers);
  // Not RunOne: the workers are to take them.
  while (gathering.release.load() == false) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  workers.Finish();
  EXPECT_EQ(gathering.running.load(), options.max_workers);
}

// Work that waits outside the queue, each item held until |count| are
// under way at once (or a long while has passed, to fail rather than
// hang).
struct Crowd {
  std::atomic<int> left{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> gave_up{false};
  int count = 0;
};

bool TakeAndHold(void* context) {
  auto* crowd = static_cast<Crowd*>(context);
  int n = crowd->left.load();
  do {
    if (n == 0) return false;
  } while (!crowd->left.compare_exchange_weak(n, n - 1));
  const int now = crowd->running.fetch_add(1) + 1;
  int most = crowd->most.load();
  while (now > most && !crowd->most.compare_exchange_weak(most, now)) {
  }
  for (int i = 0; i < 3000 && crowd->most.load() < crowd->count &&
                  !crowd->gave_up.load();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (crowd->most.load() < crowd->count) crowd->gave_up.store(true);
  crowd->running.fetch_sub(1);
  return true;
}

std::size_t CrowdWaiting(void* context) {
  return static_cast<std::size_t>(static_cast<Crowd*>(context)->left.load());
}

// One signal for much work: each worker that starts while more than one
// item waits starts the next, so they all take work side by side although
// the first holds its item and signals nothing.
TEST(WalkWorkersTest, WorkersStartEachOtherWhileWorkWaits) {
  Crowd crowd;
  crowd.count = 3;
  crowd.left.store(10);
  WalkWorkers::Options options;
  options.max_workers = crowd.count;
  options.fetch = &TakeAndHold;
  options.fetch_context = &crowd;
  options.waiting = &CrowdWaiting;
  WalkWorkers workers(options);
  workers.Signal();
  if (workers.started() == 0) {
    crowd.left.store(0);
    workers.Finish();
    GTEST_SKIP() << "no thread could be started here";
  }
  while (crowd.left.load() > 0 || crowd.running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  workers.Finish();
  EXPECT_EQ(crowd.most.load(), crowd.count);
}

struct TableProbe {
  int caller_fd = -1;
  std::atomic<int> done{0};
  int fcntl_errno = 0;
};

// With private tables a worker sees none of the process's descriptors from
// its first task on.
TEST(WalkWorkersTest, WorkerRunsItsFirstTaskWithAPrivateTable) {
  TableProbe probe;
  probe.caller_fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe.caller_fd, 0);
  WalkWorkers::Options options;
  options.max_workers = 1;
  options.private_descriptor_tables = true;
  WalkWorkers workers(options);
  WalkTask task;
  task.context = &probe;
  task.object = &workers;
  task.run = [](const WalkTask& t) {
    auto* p = static_cast<TableProbe*>(t.context);
    p->fcntl_errno = ::fcntl(p->caller_fd, F_GETFD) < 0 ? errno : 0;
    p->done.store(1);
    static_cast<WalkWorkers*>(t.object)->WakeCaller(&p->done);
  };
  ASSERT_TRUE(workers.TryPush(task));
  if (workers.started() == 0) {
    workers.Finish();
    ::close(probe.caller_fd);
    GTEST_SKIP() << "no thread could be started here";
  }
  // Not RunOne: the worker is to take it. The wait returns while the task
  // is still queued, and once the flag is set.
  while (probe.done.load() == 0) workers.WaitAsCaller(probe.done, 0);
  workers.Finish();
  ::close(probe.caller_fd);
  EXPECT_EQ(probe.fcntl_errno, EBADF);
}

}  // namespace
}  // namespace zemb

// WalkFilter under both walks: the walk on one thread and the one on many
// see the same listings through it, so they count the same files in the
// same order.

#include "source/walk_filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/walker.h"
#include "gtest/gtest.h"
#include "system/posix_file_system.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::ScopedTempTree;

TEST(WalkFilterTest, GlobsMatchWholeNamesByFnmatchRules) {
  struct Case {
    std::string glob;
    std::string name;
    bool matches;
  } cases[] = {
      {"build", "build", true}, {"build", "build2", false},
      {"*.o", "a.o", true},     {"*.o", ".o", true},
      {"*.o", "a.oo", false},   {"tmp*", "tmp", true},
      {"tmp*", "atmp", false},  {"[Tt]mp*", "Tmp1", true},
      {"?.c", "a.c", true},     {"?.c", "ab.c", false},
      {"*", ".hidden", true},   {"\\*", "*", true},
      {"\\*", "a", false},      {"a*b*c", "aXbYc", true},
      {"[", "[", true},         {"*.\xe9", "x.\xe9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameGlob(c.glob).Matches(c.name), c.matches)
        << c.glob << " " << c.name;
  }
}

class Recorder final : public WalkObserver {
 public:
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t) override {
    events.push_back(std::string(path) + " " + std::to_string(lines));
    return Status();
  }
  Status OnMissingDirectory(std::string_view path) override {
    events.push_back("missing " + std::string(path));
    return Status();
  }
  std::vector<std::string> events;
};

std::vector<std::string> Walk(WalkFilter& filter, const std::string& top,
                              int threads) {
  Recorder recorder;
  WalkOptions options;
  options.threads = threads;
  Walker walker(filter, recorder, options);
  filter.BeginWalk(top);
  std::optional<std::int64_t> total;
  Status s = walker.CountDirectory(top, &total);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return recorder.events;
}

// Walks |top| with the ignore rules on, with room for each of |kept|
// folders' rules, on 1 and on 8 threads: every walk must keep the same
// files. |check| sees each walk's events and its filter.
template <typename Check>
void WalkWithRoomFor(const std::string& top,
                     std::initializer_list<std::size_t> kept, Check check) {
  PosixFileSystem posix;
  std::vector<std::string> expected;
  for (std::size_t room : kept) {
    for (int threads : {1, 8}) {
      SCOPED_TRACE(::testing::Message()
                   << room << " kept, " << threads << " threads");
      WalkFilterOptions options;
      options.ignore_rules = true;
      options.max_kept_rules = room;
      WalkFilter filter(posix, options);
      std::vector<std::string> events = Walk(filter, top, threads);
      check(events, filter);
      if (expected.empty()) expected = events;
      EXPECT_EQ(events, expected);
    }
  }
}

// A tree with an ignore file in many folders, each overriding the one
// above, walked with every folder's rules kept and with room for one or
// two: rules let go are compiled again from their files, so every walk
// keeps the same files.
TEST(WalkFilterTest, RulesLetGoAreCompiledAgainTheSame) {
  ScopedTempTree tree;
  tree.File("r/.gitignore", "*.log\nskip/\n");
  for (int a = 0; a < 4; ++a) {
    const std::string dir = "r/a" + std::to_string(a);
    // Each a<N> takes back its own k<N>.log; its sub-folders drop x*.
    tree.File(dir + "/.gitignore", "!k" + std::to_string(a) + ".log\n");
    for (int b = 0; b < 3; ++b) {
      const std::string sub = dir + "/b" + std::to_string(b);
      tree.File(sub + "/.ignore", "x*\n");
      for (const char* name :
           {"k0.log", "k1.log", "k2.log", "k3.log", "x.c", "y.c", "skip/z.c"}) {
        tree.File(sub + "/" + name, "1\n");
        tree.File(sub + "/deeper/" + name, "1\n");
      }
    }
  }
  WalkWithRoomFor(tree.Path("r"), {256, 1, 2},
                  [](const std::vector<std::string>& events, WalkFilter&) {
                    // Per b folder and its deeper/: the own k<N>.log and
                    // y.c, and the .ignore in b; every a holds its
                    // .gitignore; the top's too.
                    EXPECT_EQ(events.size(), 4u * 3 * (2 + 2 + 1) + 4 + 1);
                  });
}

// Many folders with ignore files of their own, found by threads while
// others add theirs (the table of such folders grows twice on the way),
// each nearest folder's rules overriding those above it.
TEST(WalkFilterTest, ManyFoldersWithRulesFoundFromEveryThread) {
  ScopedTempTree tree;
  tree.File("r/.gitignore", "*.log\n");
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) {
    const std::string dir = "r/p" + std::to_string(i);
    const std::string own = std::string("k") + std::to_string(i) + ".log";
    tree.File(dir + "/.gitignore", "!" + own + "\n");
    tree.File(dir + "/q/" + own, "1\n");
    for (const char* name :
         {"other.log", "a.c", "q/a.c", "q/b.c", "q/deep/a.c", "q/deep/b.c"}) {
      tree.File(dir + "/" + name, "1\n");
    }
    tree.File(dir + "/" + own, "1\n");
    tree.File(dir + "/q/.ignore", "a.c\n");
  }
  WalkWithRoomFor(
      tree.Path("r"), {64, 3},
      [](const std::vector<std::string>& events, WalkFilter& filter) {
        // Per p folder: its own k.log (in p and q), p/a.c, q/b.c,
        // q/deep/b.c and the two ignore files; other.log and q's a.c left
        // out. And the top's .gitignore.
        EXPECT_EQ(events.size(), kFolders * 7u + 1)
            << ::testing::PrintToString(events);
        EXPECT_EQ(filter.ignored(), kFolders * 3);
      });
}

TEST(WalkFilterTest, OneThreadAndManySeeTheSameEntries) {
  ScopedTempTree tree;
  // Enough directories and files that the many-thread walk spreads out.
  for (int d = 0; d < 12; ++d) {
    const std::string dir = "t/d" + std::to_string(d);
    for (int f = 0; f < 40; ++f) {
      tree.File(dir + "/f" + std::to_string(f) + (f % 3 == 0 ? ".o" : ".c"),
                "x\n");
    }
    tree.File(dir + "/skip/inner.c", "\n");
  }
  tree.Symlink("t/link", "d3");
  tree.File("t/.gitignore", "*.o\n");
  const bool have_git = !std::string(ZEMB_GIT).empty();
  if (have_git) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q"},
          {"add", "d1", "d2", "d5/f1.c", "link"}}) {
      int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      pid_t pid = testing::StartProgram(
          ZEMB_GIT, args, tree.Path("t"), in, 2, 2,
          {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + tree.root()});
      ::close(in);
      ASSERT_EQ(testing::WaitForExit(pid), 0);
    }
  }
  PosixFileSystem posix;
  auto options = [](std::vector<std::string> excludes, bool one_file_system,
                    bool git, bool ignore_rules) {
    WalkFilterOptions options;
    options.excludes = std::move(excludes);
    options.one_file_system = one_file_system;
    options.git = git;
    options.ignore_rules = ignore_rules;
    return options;
  };
  struct Case {
    std::string name;
    WalkFilterOptions options;
  } cases[] = {
      {"exclude", options({"*.o", "skip", "d7", ".git"}, false, false, false)},
      {"one file system", options({}, true, false, false)},
      {"git", options({"f2*"}, true, true, false)},
      {"ignore rules", options({"d1/*"}, false, false, true)},
  };
  for (const Case& c : cases) {
    if (c.options.git && !have_git) continue;
    SCOPED_TRACE(c.name);
    WalkFilter filter(posix, c.options);
    std::string error;
    ASSERT_TRUE(filter.LoadGit(c.options.git
                                   ? std::vector<std::string>{tree.Path("t")}
                                   : std::vector<std::string>{},
                               &error))
        << error;
    const std::vector<std::string> one = Walk(filter, tree.Path("t"), 1);
    EXPECT_EQ(Walk(filter, tree.Path("t"), 8), one);
    if (c.name == "exclude") {
      // 11 directories (d7 left out) and the link to d3, each with the 26
      // files that are not *.o and no skip/, and the .gitignore.
      EXPECT_EQ(one.size(), 12u * 26 + 1);
      for (const std::string& event : one) {
        EXPECT_EQ(event.find(".o "), std::string::npos) << event;
        EXPECT_EQ(event.find("/skip/"), std::string::npos) << event;
      }
    }
    if (c.name == "ignore rules") {
      // .git and every *.o left out (the .gitignore's rule), and what d1
      // holds (--exclude's): 11 directories and the link to d3, each with
      // 26 files and skip/inner.c, and the .gitignore. Only what the rules
      // left out is told as ignored: 14 *.o in each of those 12, and .git.
      EXPECT_EQ(one.size(), 12u * 27 + 1) << ::testing::PrintToString(one);
      EXPECT_EQ(filter.ignored(), (have_git ? 1 : 0) + 12 * 14);
    }
    if (c.name == "one file system") {
      EXPECT_GT(one.size(), 12u * 41);
    }
    if (c.name == "git") {
      // d1 and d2 (no *.o: ignored when added), less the 8 f2*.c of each,
      // with their skip/inner.c, and d5/f1.c; the link is tracked, not what
      // it leads to.
      EXPECT_EQ(one.size(), 2u * (26 - 8 + 1) + 1)
          << ::testing::PrintToString(one);
    }
  }
}

}  // namespace
}  // namespace zemb

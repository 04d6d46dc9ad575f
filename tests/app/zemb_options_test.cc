// zemb's options for real work, from the program itself: --total and
// --by-file (whole transcripts), -k (whole transcripts, the JSON errors,
// real permissions), --exclude, -x and --git on trees built by the test,
// and its manners at a closed pipe.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/shared_copy.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::kBanner;
using testing::ListingOrder;
using testing::MaskTimes;
using testing::ProgramRun;
using testing::ReadFileOrEmpty;
using testing::RunZemb;
using testing::ScopedTempTree;

ProgramRun RunWith(const ScopedTempTree& tree, const std::vector<std::string>& args) {
  return RunZemb(tree, args, "", tree.root());
}

// Runs |binary| with |args| in |cwd|, standard output and error into files
// of |tree|, with |env| added.
ProgramRun RunProgram(const ScopedTempTree& tree, const std::string& binary,
                      const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env = {}) {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(tree.Path(".io-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(tree.Path(".io-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = testing::StartProgram(binary, args, cwd, in, out, err, env);
  ::close(in);
  ::close(out);
  ::close(err);
  ProgramRun run;
  run.exit_code = testing::WaitForExit(pid);
  run.out = ReadFileOrEmpty(tree.Path(".io-out"));
  run.err = ReadFileOrEmpty(tree.Path(".io-err"));
  return run;
}

// The counted files of a --json --by-file run, sorted, over all paths.
std::vector<std::string> CountedFiles(const ProgramRun& run) {
  std::vector<std::string> files;
  nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << run.out << run.err;
    return files;
  }
  for (const auto& entry : doc.at("paths")) {
    if (!entry.at("exists").get<bool>()) continue;
    for (const auto& file : entry.at("files")) files.push_back(file.at("path"));
  }
  std::sort(files.begin(), files.end());
  return files;
}

const std::string kRule = std::string(80, '=') + "\n";
const std::string kDash = std::string(80, '-') + "\n";
const std::string kHash = std::string(80, '#') + "\n";
const std::string kHeader =
    "S No.    Extension            No.of files         No.of lines        File size  \n";

TEST(ZembOptionsTest, TotalAndByFileTranscript) {
  // One entry per directory, so that the walk order is fixed.
  ScopedTempTree tree;
  tree.File("a/x.c", "1\n2\n");
  tree.File("b/sub/y.h", "\n");
  ProgramRun run = RunWith(tree, {"--total", "a", "nope", "--by-file", "b"});
  EXPECT_EQ(run.exit_code, 1);  // for nope
  EXPECT_EQ(run.err, "zemb: OSError: [Errno 2] No such file or directory: 'nope'\n");
  EXPECT_EQ(MaskTimes(run.out),
            "\nPath      :  a\nDirectory :  a\n" + kRule + kHeader + kRule +
                "  1       *.c                         1                 2            4.0 bytes  \n" +
                kDash + kRule +
                "          Total                       1                 2            4.0 bytes  \n" +
                kRule + "Time consumed X seconds\n" + kHash +
                "          2           4 a/x.c\n"
                "Given path  nope does not exist\n"
                "\nPath      :  b\nDirectory :  b\n" + kRule + kHeader + kRule +
                "  1       *.h                         1                 1            1.0 bytes  \n" +
                kDash + kRule +
                "          Total                       1                 1            1.0 bytes  \n" +
                kRule + "Time consumed X seconds\n" + kHash +
                "          1           1 b/sub/y.h\n"
                "\nPath      :  Total\nDirectory :  Total\n" + kRule + kHeader + kRule +
                "  1       *.c                         1                 2            4.0 bytes  \n" +
                kDash +
                "  2       *.h                         1                 1            1.0 bytes  \n" +
                kDash + kRule +
                "          Total                       2                 3            5.0 bytes  \n" +
                kRule + "Time consumed X seconds\n" + kHash + kBanner);
}

TEST(ZembOptionsTest, JsonGetsFilesAndTotal) {
  ScopedTempTree tree;
  testing::BuildProject(tree);
  tree.File("other/x.py", "1\n2\n3\n");
  ProgramRun run =
      RunWith(tree, {"--all", "--json", "--total", "--by-file", "proj", "nope", "other"});
  ASSERT_EQ(run.exit_code, 1) << run.err;  // for nope
  nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc.at("total").at("total"),
            nlohmann::json({{"files", 6}, {"lines", 12}, {"bytes", 73}}));
  EXPECT_EQ(doc.at("total").at("extensions")[2],
            nlohmann::json({{"extension", ".py"}, {"files", 3}, {"lines", 8}, {"bytes", 44}}));
  EXPECT_EQ(doc.at("paths")[2].at("files"),
            nlohmann::json::parse(R"([{"path": "other/x.py", "lines": 3, "bytes": 6}])"));
  EXPECT_FALSE(doc.at("paths")[1].contains("files"));  // it does not exist
  // The files add up to the path's totals.
  std::int64_t lines = 0;
  for (const auto& file : doc.at("paths")[0].at("files")) lines += file.at("lines").get<std::int64_t>();
  EXPECT_EQ(lines, 9);
  // Without the options the document is as it was.
  ProgramRun plain = RunWith(tree, {"--all", "--json", "proj"});
  nlohmann::json plain_doc = nlohmann::json::parse(plain.out);
  EXPECT_FALSE(plain_doc.contains("total"));
  // path, exists, extensions, total, missing, seconds, errors
  EXPECT_EQ(plain_doc.at("paths")[0].size(), 7u);
}

// The fault shim's environment: calls |rules| (ZEMB_FAULT) fail on every
// path that holds |substring|. Names made of letters and digits only (as
// mkdtemp's are) never hold a "-".
std::vector<std::string> Faults(const std::string& rules,
                                const std::string& substring) {
  return {std::string("LD_PRELOAD=") + ZEMB_FAULT_SHIM, "ZEMB_FAULT=" + rules,
          "ZEMB_FAULT_PATH=" + substring};
}
const std::string kDenyOpen =
    "open:1+:EACCES;openat:1+:EACCES;opendir:1+:EACCES";

// The report block of |path| with its table |rows| and its "Total" line.
std::string Block(const std::string& path, const std::string& rows,
                  const std::string& total) {
  return "\nPath      :  " + path + "\nDirectory :  " + path + "\n" + kRule +
         kHeader + kRule + rows + kRule + "          Total" + total + "\n" +
         kRule + "Time consumed X seconds\n" + kHash;
}
using testing::EmptyBlock;
// a/x.c, two lines.
const std::string kBlockA =
    Block("a",
          "  1       *.c                         1                 2"
          "            4.0 bytes  \n" +
              kDash,
          "                       1                 2            4.0 bytes  ");

// Trees of one entry per directory, so that the walk order is fixed. Names
// holding "no-" are what the shim makes fail.
void BuildKeepGoingTree(const ScopedTempTree& tree) {
  tree.File("a/x.c", "1\n2\n");
  tree.File("open/no-open.c", "\n");
  tree.File("read/sub/no-read.h", "x\n");
  tree.File("list/no-list/deep.c", "\n");
}

TEST(ZembOptionsTest, KeepGoingWarnsSkipsAndEndsWithStatusOne) {
  ScopedTempTree tree;
  BuildKeepGoingTree(tree);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      // Each skipped item counts 0 and is in no table; the warnings come
      // in walk order, each the line that would have ended the run.
      {"open and list",
       {"-k", "list", "a", "open"},
       Faults(kDenyOpen, "no-"),
       EmptyBlock("list") + kBlockA + EmptyBlock("open") + kBanner,
       "zemb: OSError: [Errno 13] Permission denied: 'list/no-list'\n"
       "zemb: IOError: [Errno 13] Permission denied: 'open/no-open.c'\n",
       1},
      // A failed read names no file, as when it ends the run.
      {"read",
       {"--keep-going", "read"},
       Faults("read:1+:EIO", "no-read"),
       EmptyBlock("read") + kBanner,
       "zemb: IOError: [Errno 5] Input/output error: 'read/sub/no-read.h'\n",
       1},
      // Going on is the default: -k is only kept.
      {"without -k",
       {"list", "a", "open"},
       Faults(kDenyOpen, "no-"),
       EmptyBlock("list") + kBlockA + EmptyBlock("open") + kBanner,
       "zemb: OSError: [Errno 13] Permission denied: 'list/no-list'\n"
       "zemb: IOError: [Errno 13] Permission denied: 'open/no-open.c'\n",
       1},
      {"nothing skipped",
       {"-k", "a"},
       Faults(kDenyOpen, "no-"),
       kBlockA + kBanner,
       "",
       0},
      // --fail-fast: the first failure ends the run, as in the dialogue.
      {"--fail-fast",
       {"--fail-fast", "a", "list", "open"},
       Faults(kDenyOpen, "no-"),
       kBlockA,
       "zemb: OSError: [Errno 13] Permission denied: 'list/no-list'\n",
       1},
      {"-k after --fail-fast",
       {"--fail-fast", "-k", "open"},
       Faults(kDenyOpen, "no-"),
       EmptyBlock("open") + kBanner,
       "zemb: IOError: [Errno 13] Permission denied: 'open/no-open.c'\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunProgram(tree, ZEMB_BINARY, c.args, tree.root(), c.env);
    EXPECT_EQ(MaskTimes(run.out), c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

// The document with every "seconds" set to 0.
nlohmann::json WithoutSeconds(nlohmann::json doc) {
  for (auto& entry : doc.at("paths")) {
    if (entry.contains("seconds")) entry["seconds"] = 0;
  }
  return doc;
}

TEST(ZembOptionsTest, KeepGoingJsonListsErrorsInWalkOrder) {
  // Many skipped and counted entries in one directory: the parallel walk
  // must put each in its listing place.
  ScopedTempTree tree;
  for (int i = 0; i < 40; ++i) {
    const std::string name =
        (i % 3 == 0 ? "no-f" : "f") + std::to_string(i) + ".c";
    tree.File("m/" + name, "\n");
  }
  tree.File("m/no-dir/x.c", "\n");
  tree.File("m/sub/y.c", "\n");
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  std::string warnings;
  for (const std::string& name : ListingOrder(tree.Path("m"))) {
    const std::string path = "m/" + (name == "sub" ? "sub/y.c" : name);
    if (name.rfind("no-", 0) == 0) {
      errors.push_back(
          {{"path", path}, {"errno", 13}, {"message", "Permission denied"}});
      warnings += std::string("zemb: ") +
                  (name == "no-dir" ? "OSError" : "IOError") +
                  ": [Errno 13] Permission denied: '" + path + "'\n";
    } else {
      files.push_back({{"path", path}, {"lines", 1}, {"bytes", 1}});
    }
  }
  ASSERT_EQ(errors.size(), 15u);
  ASSERT_EQ(files.size(), 27u);
  const nlohmann::json counts = {{"files", 27}, {"lines", 27}, {"bytes", 27}};
  nlohmann::json row = {{"extension", ".c"}};
  row.update(counts);
  const nlohmann::json expected = {{"paths",
                                    {{{"path", "m"},
                                      {"exists", true},
                                      {"extensions", {row}},
                                      {"total", counts},
                                      {"missing", nlohmann::json::array()},
                                      {"seconds", 0},
                                      {"files", files},
                                      {"errors", errors}},
                                     {{"path", "nope"}, {"exists", false}}}}};
  ProgramRun run =
      RunProgram(tree, ZEMB_BINARY, {"--all", "--json", "-k", "--by-file", "m", "nope"},
                 tree.root(), Faults(kDenyOpen, "no-"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            warnings + "zemb: OSError: [Errno 2] No such file or directory: 'nope'\n");
  nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  EXPECT_EQ(WithoutSeconds(doc), expected);

  // A failed read: the error still names the file it was reading.
  tree.File("read/no-read.txt", "x\n");
  ProgramRun read = RunProgram(tree, ZEMB_BINARY, {"--all", "--json", "-k", "read"},
                               tree.root(), Faults("read:1+:EIO", "no-read"));
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.err, "zemb: IOError: [Errno 5] Input/output error: 'read/no-read.txt'\n");
  nlohmann::json read_doc = nlohmann::json::parse(read.out, nullptr, false);
  ASSERT_FALSE(read_doc.is_discarded()) << read.out;
  EXPECT_EQ(
      read_doc.at("paths")[0].at("errors"),
      nlohmann::json::parse(
          R"([{"path": "read/no-read.txt", "errno": 5, "message": "Input/output error"}])"));
  EXPECT_EQ(read_doc.at("paths")[0].at("total"),
            nlohmann::json({{"files", 0}, {"lines", 0}, {"bytes", 0}}));
}

// Runs zemb with |args| in |tree| without privileges, standard output and
// error into files of |tree|: as root, the child becomes the user nobody
// (65534) before it starts zemb; anyone else has none to drop. |why| says
// why it could not be done, and stays empty when it could.
ProgramRun RunUnprivileged(const ScopedTempTree& tree,
                           const std::vector<std::string>& args,
                           std::string* why) {
  constexpr uid_t kNobody = 65534;
  ProgramRun run;
  int out = ::open(tree.Path(".io-out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(tree.Path(".io-err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A copy the user nobody can reach: the build may lie below a folder
  // only its owner may enter.
  const std::string& program = testing::SharedCopy(ZEMB_BINARY);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const bool root = ::geteuid() == 0;
  const std::string cwd = tree.root();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    if (root && (::setgroups(0, nullptr) != 0 ||
                 ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(125);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  run.exit_code = testing::WaitForExit(pid);
  run.out = ReadFileOrEmpty(tree.Path(".io-out"));
  run.err = ReadFileOrEmpty(tree.Path(".io-err"));
  if (run.exit_code == 125) *why = "cannot become user 65534";
  if (run.exit_code == 126)
    *why = tree.root() + " cannot be entered as user 65534";
  return run;
}

TEST(ZembOptionsTest, KeepGoingSkipsWhatPermissionsDeny) {
  // Real permissions rather than the shim: chmod 000 stops anyone but
  // root, so as root the run is made as the user nobody.
  ScopedTempTree tree;
  tree.File("a/x.c", "1\n2\n");
  tree.File("file/secret.c", "\n");
  tree.File("dir/closed/x.c", "\n");
  ASSERT_EQ(::chmod(tree.Path("file/secret.c").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.Path("dir/closed").c_str(), 0), 0);
  for (const std::string dir : {"", "/a", "/file", "/dir"}) {
    ASSERT_EQ(::chmod((tree.root() + dir).c_str(), 0755), 0);
  }
  std::string why;
  ProgramRun run = RunUnprivileged(tree, {"-k", "a", "file", "dir"}, &why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(MaskTimes(run.out),
            kBlockA + EmptyBlock("file") + EmptyBlock("dir") + kBanner);
  EXPECT_EQ(run.err,
            "zemb: IOError: [Errno 13] Permission denied: 'file/secret.c'\n"
            "zemb: OSError: [Errno 13] Permission denied: 'dir/closed'\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST(ZembOptionsTest, ExcludedEntriesAreNeitherCountedNorWalked) {
  ScopedTempTree tree;
  tree.File("p/keep.c", "\n");
  tree.File("p/main.o", "\n");
  tree.File("p/generated/a.c", "\n");
  tree.File("p/sub/generated", "\n");  // a file of that name goes too
  tree.File("p/sub/ok.txt", "\n");
  tree.File("p/Tmp1/b.c", "\n");
  tree.File("p/tmp2", "\n");
  tree.File("p/.hidden.o", "\n");  // "*" matches a leading dot
  // Opening anything named "generated" fails: walked, it would end the run.
  const std::vector<std::string> faulty = {
      std::string("LD_PRELOAD=") + ZEMB_FAULT_SHIM,
      "ZEMB_FAULT=open:1+:EACCES;openat:1+:EACCES;opendir:1+:EACCES",
      "ZEMB_FAULT_PATH=generated"};
  ProgramRun unfiltered = RunProgram(tree, ZEMB_BINARY, {"p"}, tree.root(), faulty);
  EXPECT_EQ(unfiltered.exit_code, 1);
  EXPECT_NE(unfiltered.err.find("Permission denied"), std::string::npos) << unfiltered.err;

  ProgramRun run = RunProgram(
      tree, ZEMB_BINARY,
      {"--json", "--by-file", "--exclude", "*.o", "--exclude=generated", "--exclude", "[Tt]mp*", "p"},
      tree.root(), faulty);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(CountedFiles(run), (std::vector<std::string>{"p/keep.c", "p/sub/ok.txt"}));
  // The top directory is the argument itself, never excluded.
  ProgramRun top = RunWith(tree, {"--json", "--by-file", "--exclude", "p", "p/sub"});
  EXPECT_EQ(CountedFiles(top), (std::vector<std::string>{"p/sub/generated", "p/sub/ok.txt"}));
}

// A directory on another file system than the tree's: a fresh one in
// /dev/shm, where that is a file system of its own. Empty when none is.
std::string ForeignDirectory(const ScopedTempTree& tree, std::string* why) {
  struct stat here;
  struct stat there;
  if (::stat(tree.root().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    *why = "/dev/shm is missing or on the same file system as " + tree.root();
    return "";
  }
  std::string dir = "/dev/shm/zemb-test-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    *why = "cannot make a directory in /dev/shm";
    return "";
  }
  return dir;
}

TEST(ZembOptionsTest, OneFileSystemLeavesOtherFileSystemsAlone) {
  ScopedTempTree tree;
  std::string why;
  const std::string foreign = ForeignDirectory(tree, &why);
  if (foreign.empty()) GTEST_SKIP() << why;
  const std::string far_file = foreign + "/far.c";
  struct Remove {
    const std::string& file;
    const std::string& dir;
    ~Remove() {
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    }
  } remove{far_file, foreign};
  tree.File("t/here.c", "\n");
  tree.File("t/sub/deeper.c", "\n");
  tree.Symlink("t/away", foreign);
  tree.Symlink("t/sub/away2", foreign);
  {
    int fd = ::open(far_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
  } cases[] = {
      {{"--json", "--by-file", "t"}, {"t/away/far.c", "t/here.c", "t/sub/away2/far.c", "t/sub/deeper.c"}},
      {{"--json", "--by-file", "-x", "t"}, {"t/here.c", "t/sub/deeper.c"}},
      // The top's own file system is the one kept to, wherever it is.
      {{"--json", "--by-file", "-x", "t/away"}, {"t/away/far.c"}},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunWith(tree, c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(CountedFiles(run), c.files) << c.args[2];
  }
}

// git with |args| in |cwd|, as the test's own tool; its standard output.
std::string Git(const ScopedTempTree& tree, const std::vector<std::string>& args,
                const std::string& cwd) {
  ProgramRun run = RunProgram(tree, ZEMB_GIT, args, cwd,
                              {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + tree.root()});
  EXPECT_EQ(run.exit_code, 0) << "git " << args[0] << ": " << run.err;
  return run.out;
}

TEST(ZembOptionsTest, GitCountsWhatTheIndexTracks) {
  if (std::string(ZEMB_GIT).empty()) GTEST_SKIP() << "no git found";
  ScopedTempTree tree;
  tree.File("repo/a.c", "1\n");
  tree.File("repo/.gitignore", "build/\n");
  tree.File("repo/src/b.c", "1\n2\n");
  tree.File("repo/src/deep/c.h", "\n");
  tree.File("repo/build/gen.c", "ignored\n");
  Git(tree, {"init", "-q"}, tree.Path("repo"));
  Git(tree, {"add", "-A"}, tree.Path("repo"));
  tree.File("repo/untracked.c", "not added\n");
  tree.File("repo/src/new.h", "not added\n");
  tree.File("repo/a.c", "1\n2\n3\n");  // changed since: counted as it is now
  tree.File("outside/x.c", "\n");

  // What git itself lists, as the walk names it.
  std::vector<std::string> listed;
  std::istringstream ls(Git(tree, {"ls-files"}, tree.Path("repo")));
  for (std::string line; std::getline(ls, line);) listed.push_back("repo/" + line);
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(listed, (std::vector<std::string>{"repo/.gitignore", "repo/a.c", "repo/src/b.c",
                                              "repo/src/deep/c.h"}));

  ProgramRun run = RunWith(tree, {"--json", "--by-file", "--git", "repo"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(CountedFiles(run), listed);
  nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["paths"][0]["total"], nlohmann::json({{"files", 4}, {"lines", 7}, {"bytes", 18}}));

  // A directory inside the work tree, and one reached through a link.
  tree.Symlink("src-link", "repo/src");
  for (const std::string top : {"repo/src", "src-link"}) {
    ProgramRun sub = RunWith(tree, {"--json", "--by-file", "--git", top});
    ASSERT_EQ(sub.exit_code, 0) << sub.err;
    EXPECT_EQ(CountedFiles(sub), (std::vector<std::string>{top + "/b.c", top + "/deep/c.h"}));
  }

  // Outside every work tree: nothing counted or written, status 2.
  ProgramRun git_outside = RunProgram(tree, ZEMB_GIT, {"rev-parse"}, tree.Path("outside"));
  if (git_outside.exit_code == 0) GTEST_SKIP() << tree.root() << " lies in a Git work tree";
  ProgramRun outside = RunWith(tree, {"--git", "repo", "outside"});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "zemb: --git: 'outside' is not in a Git work tree\n");
}

// Standard output is a pipe nobody reads any more.
ProgramRun RunIntoClosedPipe(const ScopedTempTree& tree, const std::vector<std::string>& args,
                             bool ignore_sigpipe) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int err = ::open(tree.Path(".io-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An ignored SIGPIPE is inherited: as when a parent ignores it.
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  if (ignore_sigpipe) ::sigaction(SIGPIPE, &ignore, &old);
  pid_t pid = testing::StartZemb(args, tree.root(), in, pipe_fds[1], err);
  if (ignore_sigpipe) ::sigaction(SIGPIPE, &old, nullptr);
  ::close(in);
  ::close(err);
  ::close(pipe_fds[1]);
  ProgramRun run;
  run.exit_code = testing::WaitForExit(pid);
  run.err = ReadFileOrEmpty(tree.Path(".io-err"));
  return run;
}

TEST(ZembOptionsTest, ClosedPipeEndsArgumentModeQuietlyAsCatWould) {
  ScopedTempTree tree;
  testing::BuildProject(tree);
  const std::string broken = "IOError: [Errno 32] Broken pipe\n";
  struct Case {
    std::vector<std::string> args;
    bool ignore_sigpipe;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"--all", "proj"}, false, 128 + SIGPIPE, ""},
      {{"--json", "proj"}, false, 128 + SIGPIPE, ""},
      {{"--help"}, false, 128 + SIGPIPE, ""},
      // Where the parent ignores SIGPIPE, the failed write is an error.
      {{"--all", "proj"}, true, 1, "zemb: " + broken},
      // The dialogue keeps the host's manners.
      {{}, false, 1, broken},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunIntoClosedPipe(tree, c.args, c.ignore_sigpipe);
    const std::string name = c.args.empty() ? "dialogue" : c.args[0];
    EXPECT_EQ(run.exit_code, c.exit_code) << name << (c.ignore_sigpipe ? " ignored" : "");
    EXPECT_EQ(run.err, c.err) << name;
  }
}

}  // namespace
}  // namespace zemb

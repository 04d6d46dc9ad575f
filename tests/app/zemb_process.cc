/*
 * Launches a program as a child process, collects what it wrote and how it ended, and supplies
 * fixtures and expected text for comparing the result. RunZemb goes the whole way: it puts the
 * input in a file, spawns through StartZemb and StartProgram, waits, then reads the output files
 * back. Callers that need their own descriptors start the child themselves and must pass its pid
 * to WaitForExit. Using files rather than pipes means the child can't stall on a full pipe while
 * the parent waits.
 */
#include "tests/app/zemb_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string_view>

#include "gtest/gtest.h"

extern char** environ;

namespace zemb::testing {

pid_t StartProgram(const std::string& binary,
                   const std::vector<std::string>& args, const std::string& cwd,
                   int in_fd, int out_fd, int err_fd,
                   const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child changes directory before the exec, so a relative |binary| would be looked up from
  // |cwd|.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // argv and envp only borrow the strings' storage, so |args| and |env| must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // |env| wins over an entry of the same name.
  auto overridden = [&env](const char* entry) {
    for (const std::string& e : env) {
      // The compared length takes in the "=": for "HOME=/x" it is 5, so "HOME=/root" is replaced
      // but "HOMEPAGE=y" stays. Each entry needs an "=", as without one the length wraps to 0 and
      // matches everything.
      std::size_t name = e.find('=') + 1;
      if (std::string_view(entry).substr(0, name) == std::string_view(e).substr(0, name)) {
        return true;
      }
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(),
                        envp.data()),
            0)
      << binary;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

pid_t StartZemb(const std::vector<std::string>& args, const std::string& cwd,
                int in_fd, int out_fd, int err_fd,
                const std::vector<std::string>& env) {
  return StartProgram(ZEMB_BINARY, args, cwd, in_fd, out_fd, err_fd, env);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGPIPE (13) gives 141.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun RunZemb(const ScopedTempTree& tree,
                   const std::vector<std::string>& args,
                   const std::string& input, const std::string& cwd) {
  tree.File(".io/in", input);
  int in = ::open(tree.Path(".io/in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(tree.Path(".io/out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(tree.Path(".io/err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = StartZemb(args, cwd, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
  ProgramRun run;
  // Wait first: only then are the output files complete. The next run in the same tree truncates
  // them.
  run.exit_code = WaitForExit(pid);
  run.out = ReadFileOrEmpty(tree.Path(".io/out"));
  run.err = ReadFileOrEmpty(tree.Path(".io/err"));
  return run;
}

std::vector<std::string> ListingOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  // A directory that can't be opened looks the same as an empty one.
  if (stream == nullptr) return names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

std::string MaskTimes(const std::string& text) {
  // The class admits exponents, so "1.5e-05" is masked too.
  static const std::regex time_line("Time consumed -?[0-9.e+-]+ seconds");
  return std::regex_replace(text, time_line, "Time consumed X seconds");
}

std::string EmptyBlock(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept; "read/sub" gives "sub".
  const std::string rule = std::string(80, '=') + "\n";
  // The directory line names what follows the last slash, as basename.
  const std::string base = path.substr(path.rfind('/') + 1);
  return "\nPath      :  " + path + "\nDirectory :  " + base + "\n" + rule +
         "S No.    Extension            No.of files         No.of lines        File size  \n" +
         rule + rule +
         "          Total                       0                 0            0.0 bytes  \n" +
         rule + "Time consumed X seconds\n" + std::string(80, '#') + "\n";
}

void BuildProject(const ScopedTempTree& tree) {
  // Three newlines plus the unterminated "  " make the 4 lines.
  tree.File("proj/main.py", "import os\nprint os.sep\nexit(0)\n  ");
  tree.File("proj/README", "no newline at the end");
  tree.File("proj/lib/a.py", "pass\n");
  // Lone CRs end no line, so this counts as 1.
  tree.File("proj/lib/b.TXT", "a\rb\rc\r");
  tree.File("proj/.git/x.txt", "\n\n");
  tree.Fifo("proj/fifo");
}

}  // namespace zemb::testing

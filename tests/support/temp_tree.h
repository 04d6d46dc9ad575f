// ScopedTempTree: a temporary directory that tests fill with a small tree
// and that is removed, whatever the test's outcome, when it goes away.

#ifndef ZEMB_TESTS_SUPPORT_TEMP_TREE_H_
#define ZEMB_TESTS_SUPPORT_TEMP_TREE_H_

#include <set>
#include <string>
#include <string_view>

namespace zemb::testing {

// Not copyable: it owns the directory on disk.
class ScopedTempTree final {
 public:
  ScopedTempTree();
  ~ScopedTempTree();
  ScopedTempTree(const ScopedTempTree&) = delete;
  ScopedTempTree& operator=(const ScopedTempTree&) = delete;

  // The absolute path of the root; never ends with "/".
  const std::string& root() const { return root_; }
  // root() + "/" + |relative|.
  std::string Path(std::string_view relative) const;

  // Each creates missing parent directories. Failures abort the test binary
  // with a message: a fixture that cannot be built proves nothing.
  void File(std::string_view relative, std::string_view content) const;
  void Dir(std::string_view relative) const;
  void Symlink(std::string_view relative, std::string_view target) const;
  void Fifo(std::string_view relative) const;

 private:
  void MakeParents(std::string_view relative) const;
  std::string root_;
};

// The whole content of |path|, or an empty text.
std::string ReadFileOrEmpty(const std::string& path);

// The descriptors this process has open now, leaving out one that another
// thread holds only for a moment.
std::set<int> OpenDescriptors();

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_SUPPORT_TEMP_TREE_H_

#include "core/extension_key.h"

namespace zemb {
namespace {

bool IsHostSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

std::string_view ExtensionKey(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  if (dot < start) return {};  // the last dot is in a parent's name
  // Leading dots of the component do not start an extension (".bashrc").
  std::size_t first_other = start;
  while (first_other < dot && path[first_other] == '.') ++first_other;
  if (first_other == dot) return {};

  std::string_view ext = path.substr(dot);
  while (!ext.empty() && IsHostSpace(ext.front())) ext.remove_prefix(1);
  while (!ext.empty() && IsHostSpace(ext.back())) ext.remove_suffix(1);
  return ext;
}

}  // namespace zemb

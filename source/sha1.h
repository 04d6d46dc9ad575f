// SHA-1 of a byte string, for the checksum that ends a Git index file. Not
// for security: Git uses it here to tell a damaged file.

#ifndef ZEMB_SOURCE_SHA1_H_
#define ZEMB_SOURCE_SHA1_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace zemb {

using Sha1Digest = std::array<unsigned char, 20>;

Sha1Digest Sha1(std::string_view data);

}  // namespace zemb

#endif  // ZEMB_SOURCE_SHA1_H_

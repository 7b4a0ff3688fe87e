#pragma once
// Signatures of update packages, in the format of the minisign tool: Ed25519 over the file
// (legacy "Ed") or over its BLAKE2b-512 hash (prehashed "ED"), plus a global signature that
// covers the signature and the trusted comment, so that the comment cannot be altered either.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::minisign {

// What a valid signature vouches for besides the file: the text of its trusted comment.
struct Verified {
  std::string trusted_comment;
};

// `public_key` is a public-key file (its untrusted-comment line and its key line), or the
// base64 of one as the configuration holds it. `signature` is the text of a signature file.
// Fails with one sentence when the key or signature cannot be read, the key ids differ, or
// either signature does not verify.
Result<Verified> verify(std::string_view public_key, std::string_view data,
                        std::string_view signature);

}  // namespace kelo::minisign

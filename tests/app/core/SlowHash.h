#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace testsupport {

/// A real hash of `Password` at the highest cost the user table still verifies (four times
/// its own passes over its own memory), so that checks waiting for a slot stay waiting for a
/// while after every client has started.
inline std::string SlowestVerifiedHash(const std::string& Password) {
  char Out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(Out, Password.data(), Password.size(), 8, size_t(20) << 20,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("no memory for the hash");
  return Out;
}

} // namespace testsupport

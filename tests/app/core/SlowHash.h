#pragma once

#include "UserTable.h"

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace testsupport {

/// Gives `Users` the user `Name` with a real hash of `Password` at the highest cost the
/// table still verifies (four times its own passes over its own memory), and waits for a
/// hash slot that never run out: checks set off together then stay queued until a stop or
/// a refusal, whatever the machine's speed. With our own cost and clients started one by
/// one, the first checks were seen over before the last had begun (ThreadSanitizer, a busy
/// machine). Returns the stored hash.
inline std::string QueueChecksBehindSlowestHash(TUserTable& Users, const std::string& Name,
                                                const std::string& Password) {
  char Out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(Out, Password.data(), Password.size(), 8, size_t(20) << 20,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("no memory for the hash");
  Users.Append(Name, Out);
  Users.SetCheckLimits(TUserTable::MaxWaitingChecks, 600000, TUserTable::MaxTrackedAddresses);
  return Out;
}

} // namespace testsupport

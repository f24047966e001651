#include "PivaloProvision/Source/pass_phrase.h"

#include <openssl/crypto.h>

#include "Common/logging.h"
#include "Platform/random_api.h"

namespace qmz {

namespace {

constexpr size_t kLength = 15;

}  // namespace

bool MakePassPhrase(std::string* passPhrase) {
  UCHAR random[kLength] = {};
  const NTSTATUS status = BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    LOG(ERROR) << "qmz::MakePassPhrase() BCryptGenRandom() failed, status = 0x" << std::hex
               << static_cast<unsigned long>(status);
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  passPhrase->assign(kLength, '0');
  for (size_t i = 0; i < kLength; ++i) (*passPhrase)[i] = kDigits[random[i] & 0x0F];
  OPENSSL_cleanse(random, sizeof(random));
  return true;
}

}  // namespace qmz

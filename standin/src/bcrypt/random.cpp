// bcrypt BCryptGenRandom: the kernel's random source.
#include <sys/random.h>

#include <cerrno>

#include "winstandin/bcrypt.h"

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
  // No algorithm provider is ever opened here, so only the system's preferred generator serves.
  if (dwFlags != BCRYPT_USE_SYSTEM_PREFERRED_RNG) return STATUS_INVALID_HANDLE;
  if (hAlgorithm != nullptr) return STATUS_INVALID_PARAMETER;
  if (pbBuffer == nullptr && cbBuffer != 0) return STATUS_INVALID_PARAMETER;
  ULONG filled = 0;
  while (filled < cbBuffer) {
    const ssize_t got = ::getrandom(pbBuffer + filled, cbBuffer - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return STATUS_INVALID_PARAMETER;
    }
    filled += static_cast<ULONG>(got);
  }
  return STATUS_SUCCESS;
}

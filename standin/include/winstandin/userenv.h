// userenv: environment blocks of a token's user.
#pragma once

#include "declare.h"
#include "windef.h"

// The block holds the environment of the token's user in the token's session (the session's DISPLAY
// above all), as wide "NAME=value" texts ending with an empty one; bInherit adds the caller's variables
// under the user's. Freed with DestroyEnvironmentBlock.
#include "signatures/userenv.inc"

// shlwapi: path helpers.
#pragma once

#include "windef.h"

// Removes the last path element and its separator; TRUE when something was removed.
WINSTANDIN_API BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);

// Appends pszMore with one separator; pszPath holds MAX_PATH characters. FALSE when the result does not fit.
WINSTANDIN_API BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);

// How the stand-in's headers declare the functions that signatures/*.inc list. The fidelity check reads
// the same lists against the SDK (standin/fidelity/constants_check.cpp).
#pragma once

#define WINSTANDIN_FUNCTION(ret, name, params) WINSTANDIN_API ret WINAPI name params;

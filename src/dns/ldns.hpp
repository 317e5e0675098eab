#pragma once
// ldns for C++ sources: its common.h defines bool, true and false as macros unless
// <stdbool.h> came first, which breaks later standard headers.
#include <stdbool.h>

#include <ldns/ldns.h>

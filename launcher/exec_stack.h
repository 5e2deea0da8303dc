// Libraries that ask for an executable stack. The C library 2.41 on no
// longer makes the stack executable when dlopen loads one, and the dlopen
// fails ("cannot enable executable stack as shared object requires"),
// unless glibc.rtld.execstack=2 is among its tunables, which a run sets
// (launch.h); those the loader maps at start get one as before.
#pragma once

#include "link_map.h"

// The 32-bit x86 shared objects (no PT_INTERP) under folder that ask for an
// executable stack, by real path: links are not followed, at most
// max_depth folders deep and max_files files looked at. False when a limit
// ended the look (found holds what was seen).
constexpr int exec_stack_max_depth = 8;
constexpr int exec_stack_max_files = 20000;
bool executable_stack_libraries(const char *folder, Names &found);

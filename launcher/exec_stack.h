// Libraries that ask for an executable stack. The C library 2.41 on no
// longer makes the stack executable when dlopen loads one, and the dlopen
// fails ("cannot enable executable stack as shared object requires"),
// unless glibc.rtld.execstack=2 is among its tunables, which a run sets
// (launch.h); those the loader maps at start get one as before.
#pragma once

#include "link_map.h"

// What ended or narrowed a look: each limit, said when reached.
struct ExecStackLook {
    bool too_deep;            // a folder lay deeper than exec_stack_max_depth
    bool too_many_files;      // more than exec_stack_max_files files
    bool too_many_found;      // found could hold no more
    bool other_file_systems;  // folders on other file systems passed over
};

// The 32-bit x86 shared objects (no PT_INTERP) under folder that ask for an
// executable stack, by path under folder (itself a real path): links are
// not followed, nor mount points crossed (a network mount that does not
// answer cannot hold the look up), at most exec_stack_max_depth folders
// deep and exec_stack_max_files files looked at.
constexpr int exec_stack_max_depth = 8;
constexpr int exec_stack_max_files = 20000;
ExecStackLook executable_stack_libraries(const char *folder, Names &found);

// Whether the kernel would start a file in secure mode (AT_SECURE), in
// which the loader ignores LD_PRELOAD paths: the kernel's own rules for
// set-ID bits and file capabilities, applied to the file that is really
// started (for a 32-bit program under an emulator registered in binfmt_misc
// without the C flag, that is the emulator), for this process's IDs,
// capabilities and no_new_privs.
#pragma once

#include <limits.h>

#include "elf_facts.h"

// The binfmt_misc entry that would take a file, if one would.
struct Binfmt {
    bool found;
    bool credentials;        // flag C: the file's own set-ID bits and capabilities count
    char flags[8];           // as registered: of F, P, C, O
    char name[256];          // the entry's name in binfmt_misc
    char interpreter[PATH_MAX];
};

// Looks through /proc/sys/fs/binfmt_misc (when it is mounted and enabled)
// for an enabled entry whose magic or extension matches; head is the file's
// first bytes.
void binfmt_for(const char *path, const unsigned char *head, unsigned head_len, Binfmt &entry);

// Whether binfmt_misc can be read here: where it is not mounted (a chroot, a
// container) an emulator's flags cannot be seen, so neither can whether a
// program's own set-ID bits and capabilities count.
bool binfmt_visible();

enum class Secure {
    no,
    caller_user_ids,   // this process's real and effective user IDs differ already
    caller_group_ids,  // ... or its group IDs
    set_user_id,       // the effective user ID would differ from the real one
    set_group_id,
    capabilities,      // file capabilities would give the program some
};

// path is the ELF file the kernel would start (at the end of any #! lines);
// facts are its own. As the kernel decides it: set-ID bits count unless the
// mount is nosuid, no_new_privs is set, or the file's owner or group is not
// mapped in this user namespace (shown as the overflow ID; where that ID is
// itself mapped the two cannot be told apart, and the owner is taken as
// shown).
Secure secure_mode(const char *path, const ElfFacts &facts);

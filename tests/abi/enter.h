// abi_enter: calls a function as an i386 caller of any age may, with the
// stack pointer at a chosen remainder modulo 16 at the call, and records
// what the callee handed back, so that a test can hold it to the calling
// convention: the result in %eax; %ebx, %esi, %edi and %ebp as they went in;
// %esp where it was (the caller pops the arguments); the direction flag
// clear.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct abi_call {
    const void *function; // called with up to three 32-bit arguments
    uint32_t misalignment; // %esp modulo 16 at the call: 0, 4, 8 or 12
    uint32_t arguments[3];
    uint32_t kept_in[4]; // %ebx, %esi, %edi, %ebp given to the callee
    // Filled in by abi_enter:
    uint32_t result;
    uint32_t kept_out[4]; // the same registers after the return
    uint32_t esp_at_call;
    uint32_t esp_after;
    uint32_t flags_after;
};

void abi_enter(struct abi_call *call);

#ifdef __cplusplus
}
#endif

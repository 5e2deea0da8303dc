// A question to the valgrind tool the process runs under, if any: valgrind's
// client request. The request is a block of words whose address goes in
// %eax (%rax), and the answer comes back in %edx (%rdx), which starts out
// holding the default. Natively, and under a tool that does not know the
// request, the sequence changes no register (four rotations of %edi by 64
// bits in all, then an exchange of %ebx with itself), so the default comes
// back: a few instructions, no system call, nothing read from the
// environment or from files. Valgrind recognises the sequence as its own.
#pragma once

#include <stdint.h>

// Requests known to one tool alone, harmless with a length of 0, and
// answered 0 by that tool (a default of 1 then tells it apart):
//   memcheck: the address of the first unaddressable byte of 0 bytes;
//   helgrind, and drd, which takes helgrind's requests too: forget the
//   accesses to 0 bytes.
enum : uintptr_t {
    valgrind_memcheck_check_addressable = ('M' << 24) | ('C' << 16) | 4,
    valgrind_helgrind_clean_memory = ('H' << 24) | ('G' << 16) | 0,
};

static inline uintptr_t valgrind_request(uintptr_t request, uintptr_t fallback)
{
    // The request, its address argument (any: the length is 0) and its
    // length; valgrind reads six words.
    volatile uintptr_t words[6] = {request, 0, 0, 0, 0, 0};
    uintptr_t answer = fallback;
#if defined(__i386__)
    __asm__ volatile("roll $3, %%edi; roll $13, %%edi; roll $29, %%edi; roll $19, %%edi\n\t"
                     "xchgl %%ebx, %%ebx"
                     : "+d"(answer)
                     : "a"(&words[0])
                     : "cc", "memory");
#elif defined(__x86_64__)
    __asm__ volatile("rolq $3, %%rdi; rolq $13, %%rdi; rolq $61, %%rdi; rolq $51, %%rdi\n\t"
                     "xchgq %%rbx, %%rbx"
                     : "+d"(answer)
                     : "a"(&words[0])
                     : "cc", "memory");
#endif
    return answer;
}

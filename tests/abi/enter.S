// abi_enter(struct abi_call *call): see enter.h. The offsets below are
// those of struct abi_call's fields.
#define FUNCTION 0
#define MISALIGNMENT 4
#define ARGUMENTS 8
#define KEPT_IN 20
#define RESULT 36
#define KEPT_OUT 40
#define ESP_AT_CALL 56
#define ESP_AFTER 60
#define FLAGS_AFTER 64

        .text
        .globl abi_enter
        .type abi_enter, @function
abi_enter:
        push %ebp
        push %ebx
        push %esi
        push %edi
        mov 20(%esp), %ecx              // the call record

        // A 16-byte aligned base; our own stack pointer kept just above it.
        mov %esp, %edx
        and $-16, %esp
        sub $16, %esp
        mov %edx, 12(%esp)

        // The arguments from base - 32 + misalignment up: three of them end
        // below base - 8, and the record is kept at the callee's 16(%esp),
        // past any argument it may overwrite.
        sub $32, %esp
        add MISALIGNMENT(%ecx), %esp
        mov %ecx, 16(%esp)
        mov ARGUMENTS(%ecx), %eax
        mov %eax, 0(%esp)
        mov ARGUMENTS+4(%ecx), %eax
        mov %eax, 4(%esp)
        mov ARGUMENTS+8(%ecx), %eax
        mov %eax, 8(%esp)
        mov %esp, ESP_AT_CALL(%ecx)

        // Canaries in every register the callee must keep.
        mov FUNCTION(%ecx), %eax
        mov KEPT_IN(%ecx), %ebx
        mov KEPT_IN+4(%ecx), %esi
        mov KEPT_IN+8(%ecx), %edi
        mov KEPT_IN+12(%ecx), %ebp
        call *%eax

        // Where the callee left %esp (it must be where it was, or the record
        // read next is not ours: the test then fails on ESP_AFTER or faults).
        mov 16(%esp), %ecx
        mov %eax, RESULT(%ecx)
        mov %ebx, KEPT_OUT(%ecx)
        mov %esi, KEPT_OUT+4(%ecx)
        mov %edi, KEPT_OUT+8(%ecx)
        mov %ebp, KEPT_OUT+12(%ecx)
        mov %esp, ESP_AFTER(%ecx)
        pushf
        pop %eax
        mov %eax, FLAGS_AFTER(%ecx)
        cld

        // Back to the base, then to our own stack pointer.
        mov ESP_AT_CALL(%ecx), %esp
        sub MISALIGNMENT(%ecx), %esp
        add $32, %esp
        mov 12(%esp), %esp
        pop %edi
        pop %esi
        pop %ebx
        pop %ebp
        ret
        .size abi_enter, .-abi_enter

        .section .note.GNU-stack, "", @progbits

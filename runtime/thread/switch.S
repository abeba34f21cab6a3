// Stack switching for runtime threads (x86-64, System V).
//
// Only the frame pointer is pushed and the stack pointer stored: callers
// declare every other callee-saved register clobbered, so the compiler keeps
// live values in the caller's own frame on the old stack.

    .text

// void corvel_switch_with_action(void (*action)(void*), void* arg,
//                                void** to_sp, void** from_sp)
// Saves the stack pointer above a pushed frame pointer and return address
// (the layout the inline raw_switch also leaves), then runs action(arg) on
// the new stack; it returns into the thread switched to.
    .globl corvel_switch_with_action
    .hidden corvel_switch_with_action
    .type corvel_switch_with_action, @function
corvel_switch_with_action:
    .cfi_startproc
    pushq %rbp
    movq %rsp, (%rcx)
    movq (%rdx), %rsp
    popq %rbp
    movq %rdi, %rax
    movq %rsi, %rdi
    jmp *%rax
    .cfi_endproc
    .size corvel_switch_with_action, .-corvel_switch_with_action

// void corvel_switch_for_good(void (*action)(void*), void* arg, void** to_sp)
// Leaves the current stack without saving anything (the thread has ended).
    .globl corvel_switch_for_good
    .hidden corvel_switch_for_good
    .type corvel_switch_for_good, @function
corvel_switch_for_good:
    .cfi_startproc
    movq (%rdx), %rsp
    popq %rbp
    movq %rdi, %rax
    movq %rsi, %rdi
    jmp *%rax
    .cfi_endproc
    .size corvel_switch_for_good, .-corvel_switch_for_good

// First code of a new thread: the first switch popped the thread record
// into %rbp and returned here with a 16-byte aligned stack.
    .globl corvel_thread_stub
    .hidden corvel_thread_stub
    .type corvel_thread_stub, @function
corvel_thread_stub:
    .cfi_startproc
    .cfi_undefined rip
    movq %rbp, %rdi
    xorl %ebp, %ebp
    call corvel_thread_entry
    ud2
    .cfi_endproc
    .size corvel_thread_stub, .-corvel_thread_stub

    .section .note.GNU-stack,"",@progbits

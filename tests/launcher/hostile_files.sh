#!/usr/bin/env bash
# Files a hostile user might hand over, each answered at once, by --check and
# by a run: damaged ELF headers, a shared library, an interpreter this system
# lacks, an executable FIFO, programs the user cannot read.
# usage: hostile_files.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs demo elf_cases moved_headers_program strcpy_caller
bound=60   # answered at once; a hang is status 124

"$elf_cases" header-only 0 "$scratch/header-size-0"
"$elf_cases" header-only 32 "$scratch/header-65535"
"$elf_cases" truncated "$demo" "$scratch/truncated"
"$elf_cases" phoff-past-end "$demo" "$scratch/phoff-past-end"
"$elf_cases" move-headers "$moved_headers_program" "$scratch/moved-headers"
"$elf_cases" other-interpreter "$demo" "$scratch/other-interpreter"
cp "$strcpy_caller" "$scratch/library.so"
mkfifo "$scratch/fifo"
chmod +x "$scratch/header-size-0" "$scratch/header-65535" "$scratch/truncated" "$scratch/phoff-past-end" \
    "$scratch/moved-headers" "$scratch/other-interpreter" "$scratch/library.so" "$scratch/fifo"

cases <<'CASES'
--check: a header claiming 65535 program headers of 0 bytes|1|0 bytes each, not 32|"$launcher" --check "$scratch/header-size-0"
--check: a header claiming 65535 program headers|1|claims 65535 program headers|"$launcher" --check "$scratch/header-65535"
--check: an executable FIFO|1|fifo: not a regular file|"$launcher" --check "$scratch/fifo"
--check: program headers past the first 4 KiB|0|dynamically linked|"$launcher" --check "$scratch/moved-headers"
--check: a shared library|1|shared library, not a program|"$launcher" --check "$scratch/library.so"
--check: a truncated program|1|truncated.*past its end|"$launcher" --check "$scratch/truncated"
--check: program headers at 0xffffffff|1|cannot read it as a program: its program headers would start at byte 4294967295|"$launcher" --check "$scratch/phoff-past-end"
--check: an interpreter this system lacks|1|missing: +the program's interpreter /lib/ld-linux.so.1|"$launcher" --check "$scratch/other-interpreter"
a run: program headers past the first 4 KiB|0|^ok$|"$launcher" "$scratch/moved-headers"
a run: an executable FIFO|126|fifo: Permission denied|"$launcher" "$scratch/fifo"
... env agrees|126||env "$scratch/fifo"
a run: a shared library|125|will not run .*shared library, not a program|"$launcher" "$scratch/library.so"
a run: a truncated program|125|will not run .*truncated|"$launcher" "$scratch/truncated"
a run: program headers at 0xffffffff|125|will not run .*cannot read it as a program|"$launcher" "$scratch/phoff-past-end"
a run: an interpreter this system lacks|127|its interpreter /lib/ld-linux.so.1 is not on this system|"$launcher" "$scratch/other-interpreter"
CASES

# Programs another user can run but not read: nothing can be checked, and
# so nothing is started.
if as_root_with_nobody; then
    cp "$demo" "$scratch/execute-only-demo"
    cp /bin/true "$scratch/execute-only-true"
    chmod 111 "$scratch/execute-only-demo" "$scratch/execute-only-true"
    cases <<'CASES'
--check: a program the user cannot read|1|cannot read .*execute-only-demo to check it|"${nobody[@]}" "$launcher" --check "$scratch/execute-only-demo"
a run: a program the user cannot read is not started|125|will not run .*execute-only-true: cannot read it to check it|"${nobody[@]}" "$launcher" "$scratch/execute-only-true"
CASES
else
    skip "programs the user cannot read (needs root and setpriv)"
fi

finish
